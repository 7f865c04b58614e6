/*
 * Holds the starter project as text and returns it as pairs of relative path and content; nothing
 * is written to disk here. The texts depend on one another: the main program imports the two
 * library files by path and function name, and the test case states the outputs that program gives
 * for its recorded reply. A change to one text usually needs a matching change in the others.
 */
#include "new_project.h"

namespace kestu::tools {
namespace {

// The raw string opens right at the first comment, so the file does not start with a blank line.
// With the sample reply, filter keeps two of three results, count is 2, and summary becomes "tide
// pools: 2 results, found".
constexpr const char* NEW_MAIN =
    R"(// A first Kestu program: ask a search tool once, keep the good results and
// summarise them. Run it with
//   kestu run . --tool-reply tool-reply.json
import { searchRequest } from "./lib/request.kestu";
import { isRelevant, titleOf } from "./lib/results.kestu";

// A Result: "found", or why not.
result Verdict: Text

fn verdict(count: Int) -> Verdict {
  return choose(
    count > 0,
    "found" |> ok(Verdict),
    "nothing relevant" |> err(Verdict),
    "unknown" |> err(Verdict)
  )
}

fn describe(word: Text) -> Text {
  return word
}

// The one function that reaches the outside world.
effect fn search(request: Record) -> Record {
  return tools.call(request)
}

kestusky first_program {
  use tools

  input topic: Text = "tide pools"
  input limit: Int = 3

  derive response: Record = search(searchRequest(topic, limit))
  derive results: Record[] = readRecords(response, "results") |> filter(isRelevant)
  derive titles: Text[] = results |> each(titleOf)
  derive count: Int = len(titles)
  derive status: Text = verdict(count) |> match(describe, describe)
  derive summary: Text = topic + ": " + (count |> toText()) + " results, " + status

  output summary
  output titles
  output count
}
)";

// The test case's expected "call" is this record with the program's defaults filled in: query
// "tide pools" and limit 3.
constexpr const char* NEW_REQUEST = R"(// The request the search tool receives.

fn searchRequest(topic: Text, limit: Int) -> Record {
  return {tool: "web.search", arguments: {query: topic, limit: limit}}
}
)";

// The 0.5 threshold decides the sample's outcome: scores 0.9 and 0.7 stay, 0.1 goes. Moving it
// past either side changes the titles and count the test case expects.
constexpr const char* NEW_LIB = R"(// Reading the results the search tool returns, through a schema.

schema Hit { title: Text, score: Float }

fn isRelevant(entry: Record) -> Truth {
  return readFloat(entry, "score") >= 0.5
}

fn titleOf(entry: Record) -> Text {
  return entry |> asSchema(Hit) |> field("title")
}
)";

// The same three results appear again in the test case's "reply", so edit both together.
constexpr const char* NEW_REPLY =
    R"({"results":[{"title":"Life in a tide pool","score":0.9},{"title":"Rock pools of the north coast","score":0.7},{"title":"Unrelated page","score":0.1}]}
)";

// One case for `kestu test`: the recorded reply and what the run gives.
constexpr const char* NEW_CASE = R"({
  "description": "Two of the three results are relevant",
  "inputs": {"topic": "tide pools"},
  "reply": {
    "results": [
      {"title": "Life in a tide pool", "score": 0.9},
      {"title": "Rock pools of the north coast", "score": 0.7},
      {"title": "Unrelated page", "score": 0.1}
    ]
  },
  "expect": {
    "outputs": {
      "summary": "tide pools: 2 results, found",
      "titles": ["Life in a tide pool", "Rock pools of the north coast"],
      "count": 2
    },
    "call": {"tool": "web.search", "arguments": {"query": "tide pools", "limit": 3}}
  }
}
)";

}  // namespace

std::vector<std::pair<std::string, std::string>> newProjectFiles() {
  // The lib paths must match the imports in main.kestu, and tool-reply.json must match the run
  // command in its opening comment.
  return {{"main.kestu", NEW_MAIN},
          {"lib/request.kestu", NEW_REQUEST},
          {"lib/results.kestu", NEW_LIB},
          {"tool-reply.json", NEW_REPLY},
          {"tests/found.json", NEW_CASE}};
}

}  // namespace kestu::tools
