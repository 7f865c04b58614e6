#!/usr/bin/env node
'use strict';
// kestu-mcp: the Kestu MCP server on standard input and output.
//
//   kestu-mcp [--runner PATH] [--tool-command CMD | --downstream-mcp COMMAND ARG...]
//
// --downstream-mcp takes the rest of the command line: the downstream MCP
// server to start over stdio. The program's tool call argument
// {tool: NAME, arguments: {...}} names that server's tool to call.
// --tool-command runs CMD with /bin/sh -c for the call instead: the argument
// as JSON on its standard input, the result record as JSON on its output.

const usage =
  'usage: kestu-mcp [--runner PATH] [--tool-command CMD | --downstream-mcp COMMAND ARG...]\n';

function main(argv) {
  let runner;
  let downstream = null;
  let mcp;
  try {
    mcp = require('../lib/mcp');
    require.resolve('@modelcontextprotocol/sdk/server/index.js');
  } catch (e) {
    process.stderr.write(
      'kestu-mcp needs the MCP SDK beside the kestu package: npm install @modelcontextprotocol/sdk\n' + `(${e.message})\n`,
    );
    return 2;
  }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--runner' && i + 1 < argv.length) runner = argv[++i];
    else if (a === '--tool-command' && i + 1 < argv.length && !downstream) downstream = new mcp.CommandDownstream(argv[++i]);
    else if (a === '--downstream-mcp' && i + 1 < argv.length && !downstream) {
      downstream = new mcp.McpDownstream(argv[i + 1], argv.slice(i + 2));
      break;
    } else if (a === '--help' || a === '-h') {
      process.stdout.write(usage);
      return 0;
    } else {
      process.stderr.write(`kestu-mcp: unexpected argument ${a}\n${usage}`);
      return 64;
    }
  }
  const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
  const server = mcp.createServer({ downstream, runner });
  const stop = async () => {
    if (downstream) await downstream.close().catch(() => {});
    process.exit(0);
  };
  server.onclose = stop;
  process.stdin.on('end', stop);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  server.connect(new StdioServerTransport()).catch((e) => {
    process.stderr.write(`kestu-mcp: ${e.message}\n`);
    process.exit(1);
  });
  return null;
}

const status = main(process.argv.slice(2));
if (status !== null) process.exitCode = status;
