// Runs examples/research-brief with its web search tool written in JavaScript.
const path = require('node:path');
const kestu = require(process.env.KESTU_NODE_PACKAGE || path.join(__dirname, '..'));

async function webSearch(call) { // the program's one tool call: {tool: "web.search", arguments: {...}}
  const found = [['Sulfide electrolytes at scale', 0.91], ['Battery startups to watch', 0.32],
    ['A review of lithium-metal anodes', 0.78], ['Dendrite suppression in ceramic separators', 0.64]];
  return { results: found.map(([title, score], i) => ({ title, url: `https://example.org/${i}`, score })) };
}

kestu.run({ project: path.join(__dirname, '..', '..', 'examples', 'research-brief'), inputs: { limit: 3 }, tool: webSearch })
  .then((r) => { for (const [name, value] of Object.entries(r.outputs)) console.log(name, '=', JSON.stringify(value)); });
