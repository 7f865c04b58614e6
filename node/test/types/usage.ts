// Compiled with tsc --noEmit --strict by the tests: the typings describe the
// library as the README uses it.
import { run, check, costBound, Pool, KestuError, Reported, ToolError, RunnerTimeout, type RunResult, type Tool } from 'kestu';
// A deliberate misuse, which must not compile:
// @ts-expect-error budget members are numbers
const wrong: Parameters<typeof run>[0] = { project: "x", budget: { maxSteps: "many" } };
void wrong;
// Without type arguments inputs and the tool's result stay JSON:
// @ts-expect-error a function is no input value
void run({ project: 'x', inputs: { f: () => 1 } });
// @ts-expect-error a tool returns JSON records
void run({ project: 'x', tool: () => ({ f: () => 1 }) });

const search: Tool = async (call) => {
  const args = call.arguments as { query: string };
  if (args.query === '') throw new ToolError('MCP_ARGUMENT');
  return { results: [{ title: args.query, url: 'https://example.org/1', score: 0.9 }] };
};

async function main(): Promise<void> {
  const doc = await check('examples/research-brief');
  const bound = await costBound({ project: 'examples/research-brief', replyBytes: 2000 });
  const steps: number = bound.total.steps + (bound.dominantStage?.steps ?? 0);
  void steps;
  const types: string[] = doc.program.inputs.map((i) => i.type);
  const result: RunResult = await run({
    project: { 'main.kestu': 'kestusky x {}' },
    inputs: { topic: 'solar', limit: 3, flag: null },
    tool: search,
    budget: { deadlineMs: 5000 },
    signal: new AbortController().signal,
  });
  const summary = result.outputs.summary;
  const tokens: number = result.metrics.inputTokens;
  const pool = new Pool({ maxWorkers: 2 });
  await pool.run({ project: 'examples/research-brief', tool: () => new Reported({ ok: true }) });
  pool.close();
  try {
    await run({ project: 'x' });
  } catch (e) {
    if (e instanceof KestuError) console.log(e.code, e.phase, e.location?.line, e.explanation, types, summary, tokens);
    if (e instanceof RunnerTimeout) console.log(e.stderr);
  }
}
void main();
