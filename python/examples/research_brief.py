"""Runs examples/research-brief with its web search tool written in Python."""
import os, sys
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # from the source tree
import kestu

def web_search(call):  # the program's one tool call: {"tool": "web.search", "arguments": {...}}
    found = [("Sulfide electrolytes at scale", 0.91), ("Battery startups to watch", 0.32),
             ("A review of lithium-metal anodes", 0.78), ("Dendrite suppression in ceramic separators", 0.64)]
    return {"results": [{"title": t, "url": "https://example.org/%d" % i, "score": s} for i, (t, s) in enumerate(found)]}

here = os.path.dirname(os.path.abspath(__file__))
result = kestu.run(os.path.join(here, "..", "..", "examples", "research-brief"), {"limit": 3}, tool=web_search)
for name, value in result.outputs.items():
    print(name, "=", value)
