// The playground's calls into the WebAssembly module (kestu.js, built by
// `make wasm`): one export, kestu_command, runs a `kestu` command line over
// files held in memory and answers its exit status, standard output and
// standard error, as the native command prints them. check, run, cost,
// graph and format are the command lines the page needs; a project is
// {files: {path: text}, entry, inputs: {name: JSON text}, budget: {key: N},
// reply: JSON text}. Loads as a plain script (KestuApi) and under node.
(function (root) {
  'use strict';
  const DIR = 'project';

  function wrap(module) {
    function call(exported, request) {
      const text = JSON.stringify(request);
      const size = module.lengthBytesUTF8(text) + 1;
      const at = module._malloc(size);
      try {
        module.stringToUTF8(text, at, size);
        return JSON.parse(module.UTF8ToString(exported(at)));
      } finally {
        module._free(at);
      }
    }
    const command = (args, files, measure = false, stdin = '') =>
      call(module._kestu_command, { args, files, measure, stdin });

    function filesOf(project) {
      const files = {};
      for (const [path, text] of Object.entries(project.files)) files[`${DIR}/${path}`] = text;
      if (project.reply !== undefined && project.reply !== null) files['reply.json'] = project.reply;
      return files;
    }
    const entryArgs = (p) => (p.entry && p.entry !== 'main.kestu' ? ['--entry', p.entry] : []);
    const givenArgs = (p) => [
      ...Object.entries(p.inputs || {}).flatMap(([k, v]) => ['--input', `${k}=${v}`]),
      ...Object.entries(p.budget || {}).flatMap(([k, v]) => ['--budget', `${k}=${v}`]),
    ];
    const replyArgs = (p) => (p.reply !== undefined && p.reply !== null ? ['--tool-reply', 'reply.json'] : []);
    const parsed = (r) => ({ ...r, json: r.stdout.trim() ? JSON.parse(r.stdout) : null });

    return {
      command,
      // The runner's side alone: a request line and the reply frame body for
      // its tool call; the response line and the call frames.
      runner: (request, reply) => call(module._kestu_runner, { request, reply }),
      // kestu check --json: the interface and profile verdict, or the diagnostics.
      check(p) {
        return parsed(command(['check', DIR, '--json', ...entryArgs(p)], filesOf(p)));
      },
      // kestu run --json --tool-reply: the runner's response and the steps the
      // run charged (measured); on a failure also the located report that
      // kestu run prints in its text form.
      run(p) {
        const args = ['run', DIR, ...entryArgs(p), ...givenArgs(p), ...replyArgs(p)];
        const r = parsed(command([...args.slice(0, 2), '--json', ...args.slice(2)], filesOf(p), true));
        if (r.exit !== 0) r.report = command(args, filesOf(p)).stderr;
        return r;
      },
      // kestu fmt -: one file's text in the one layout (stdout), or why not.
      format(text) {
        return command(['fmt', '-'], {}, false, text);
      },
      // kestu graph: the dataflow as an SVG picture, each derive with its
      // figures from the cost bound (shaped: for replies like the recorded
      // one, with the run's own figures).
      graph(p, shaped = false) {
        const figures = shaped ? ['--tool-reply', 'reply.json'] : ['--cost'];
        return command(['graph', DIR, ...entryArgs(p), ...givenArgs(p), ...figures], filesOf(p));
      },
      // kestu check --cost --json: the bound on steps and output bytes, for
      // any reply the frame allows, or (shaped) for every reply of the
      // recorded reply's shape (--reply-example).
      cost(p, shaped = false) {
        const example = shaped ? ['--reply-example', 'reply.json'] : [];
        return parsed(command(['check', DIR, '--cost', '--json', ...entryArgs(p), ...givenArgs(p), ...example], filesOf(p)));
      },
    };
  }

  async function load(createKestu) {
    return wrap(await createKestu());
  }

  if (typeof module === 'object' && module.exports) module.exports = { wrap, load };
  else root.KestuApi = { wrap, load };
})(this);
