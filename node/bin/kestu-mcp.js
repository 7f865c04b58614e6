#!/usr/bin/env node
'use strict';
// kestu-mcp: the Kestu MCP server on standard input and output.
//
//   kestu-mcp [--runner PATH] [--project DIR | --programs DIR [--budget KEY=N]...]
//             [--tool-timeout MS] [--tool-command CMD | --downstream-mcp COMMAND ARG...]
//
// --downstream-mcp takes the rest of the command line: the downstream MCP
// server to start over stdio. The program's tool call argument
// {tool: NAME, arguments: {...}} names that server's tool to call.
// --tool-command runs CMD with /bin/sh -c for the call instead: the argument
// as JSON on its standard input, the result record as JSON on its output,
// within --tool-timeout MS (20000 by default).
// --project DIR is the project a call without `sources` checks or runs; no
// other folder of this machine is read for a caller.
// --programs DIR serves each project folder under DIR as a tool of its own
// instead (lib/mcp_programs.js), run within the --budget limits given here
// and those of the project's kestu.json; the folder is read again when a
// file under it changes.

const fs = require('node:fs');

const usage =
  'usage: kestu-mcp [--runner PATH] [--project DIR | --programs DIR [--budget KEY=N]...] [--tool-timeout MS]\n' +
  '                 [--tool-command CMD | --downstream-mcp COMMAND ARG...]\n';

function main(argv) {
  let runner;
  let project = null;
  let programs = null;
  const budget = {};
  let toolCommand = null;
  let downstreamMcp = null;
  let timeoutMs = 20000;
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
  const bad = (message) => {
    process.stderr.write(`kestu-mcp: ${message}\n${usage}`);
    return 64;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const hasValue = i + 1 < argv.length;
    if (a === '--runner' && hasValue) runner = argv[++i];
    else if (a === '--project' && hasValue) project = argv[++i];
    else if (a === '--programs' && hasValue) programs = argv[++i];
    else if (a === '--budget' && hasValue) {
      const m = /^([A-Za-z]+)=(.*)$/.exec(argv[++i]);
      if (!m) return bad(`--budget takes KEY=N, not ${argv[i]}`);
      budget[m[1]] = m[2] !== '' && Number.isFinite(Number(m[2])) ? Number(m[2]) : m[2];
    }
    else if (a === '--tool-timeout' && hasValue) {
      timeoutMs = Number(argv[++i]);
      if (!Number.isInteger(timeoutMs) || timeoutMs <= 0) return bad(`--tool-timeout takes a whole number of milliseconds, not ${argv[i]}`);
    } else if (a === '--tool-command' && hasValue && !toolCommand && !downstreamMcp) toolCommand = argv[++i];
    else if (a === '--downstream-mcp' && hasValue && !toolCommand) {
      downstreamMcp = argv.slice(i + 1);
      break;
    } else if (a === '--help' || a === '-h') {
      process.stdout.write(usage);
      return 0;
    } else {
      return bad(`unexpected argument ${a}`);
    }
  }
  if (project !== null && programs !== null) return bad('give either --project or --programs, not both');
  if (Object.keys(budget).length && programs === null) return bad('--budget is for --programs; a kestu_run call gives its own');
  for (const [option, folder] of [['--project', project], ['--programs', programs]]) {
    if (folder === null) continue;
    let dir = false;
    try {
      dir = fs.statSync(folder).isDirectory();
    } catch {
      // reported below
    }
    if (!dir) return bad(`${option} ${folder} is not a folder`);
  }
  try {
    require('../lib/inputs').checkBudget(budget);
  } catch (e) {
    return bad(`--budget: ${e.detail ?? e.message}${e.help ? ` (${e.help})` : ''}`);
  }
  const groups = new mcp.ProcessGroups();
  let downstream = null;
  if (toolCommand !== null) downstream = new mcp.CommandDownstream(toolCommand, timeoutMs, { groups });
  if (downstreamMcp !== null) downstream = new mcp.McpDownstream(downstreamMcp[0], downstreamMcp.slice(1), { groups });

  if (programs !== null) {
    require('../lib/mcp_programs')
      .createProgramServer({ dir: programs, downstream, runner, budget })
      .then((server) => serve(server, downstream, groups))
      .catch((e) => {
        process.stderr.write(`kestu-mcp: ${e.message}\n`);
        process.exit(1);
      });
    return null;
  }
  serve(mcp.createServer({ downstream, runner, project }), downstream, groups);
  return null;
}

function serve(server, downstream, groups) {
  const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
  // The client closing our input ends the server normally; the transport
  // closing on its own (an incoming message over its limit) is a failure.
  let inputEnded = false;
  let failure = null;
  let stopping = false;
  const stop = async (status) => {
    if (stopping) return;
    stopping = true;
    if (downstream) await downstream.close().catch(() => {});
    groups.close();
    process.exit(status);
  };
  server.onerror = (e) => {
    failure = e;
    process.stderr.write(`kestu-mcp: ${e.message}\n`);
  };
  server.onclose = () => {
    if (inputEnded) stop(0);
    else {
      if (!failure) process.stderr.write('kestu-mcp: the connection to the client closed\n');
      stop(1);
    }
  };
  process.stdin.on('end', () => {
    inputEnded = true;
    stop(0);
  });
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
  process.on('SIGHUP', () => stop(0));
  server.connect(new StdioServerTransport()).catch((e) => {
    process.stderr.write(`kestu-mcp: ${e.message}\n`);
    stop(1);
  });
  return null;
}

const status = main(process.argv.slice(2));
if (status !== null) process.exitCode = status;
