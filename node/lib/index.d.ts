// Typings of the kestu package.

/** JSON data as it crosses the wire (records are plain objects). */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** A project: a folder path, or virtual paths ("lib/a.kestu") to source texts. */
export type Project = string | Record<string, string>;

/** Budget members the runner accepts (it only accepts lower limits). */
export interface Budget {
  maxSteps?: number;
  maxOutputBytes?: number;
  deadlineMs?: number;
  maxAdapterCalls?: 1;
}

/** A tool result with its reported token usage (the reported envelope). */
export class Reported {
  constructor(value: Record<string, Json>, usage?: Usage);
  value: Record<string, Json>;
  usage: Usage;
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  reasoningTokens: number;
}

/**
 * Answers the program's one tool call: gets the call's argument, returns the
 * result record. `R` is the record's type, e.g. the `Reply` that
 * `kestu types --lang ts` writes.
 */
export type Tool<R extends object = Record<string, Json>> = (argument: Record<string, Json>) => R | Reported | Promise<R | Reported>;

/**
 * A value of a declared type: Int and Float as number, Text as string,
 * Truth as true / false / null (unknown), Record as an object, lists as
 * arrays, and null for an unknown optional.
 */
export type Value = Json;

/** Values by input or output name. */
export type Values = Record<string, Value>;

/** T as given, never inferred from an argument: a call without type
 * arguments keeps the default (JSON) types. */
type Given<T> = [T][T extends any ? 0 : never];

/**
 * `I` types the inputs and `R` the tool's reply, e.g. the `Inputs` and
 * `Reply` that `kestu types --lang ts` writes for the program.
 */
export interface RunOptions<I extends object = Values, R extends object = Record<string, Json>> {
  project: Project;
  /** Input values by the declared input types (Truth: true, false, null or "yes", "no", "unknown"). */
  inputs?: I;
  tool?: Tool<R>;
  budget?: Budget;
  /** The entry file; default main.kestu, or the only file. */
  entry?: string;
  /** Path of kestu-runner; default $KESTU_RUNNER, beside the package, or PATH. */
  runner?: string;
  /** The broker's own limit; the runner is killed past it (default 30000). */
  timeoutMs?: number;
  /** Aborting kills the runner and rejects the run. */
  signal?: AbortSignal;
  adapterVersion?: string;
  /** Turn JSON true/false in the tool's result into the Truth texts "yes"/"no"
   * (a boolean is never read as a Truth otherwise). Off by default: it
   * changes the reply's data. */
  booleansAsTruth?: boolean;
}

export interface Metrics {
  inputTokens: number;
  outputTokens: number;
  reasoningTokens: number | null;
  usageComplete: boolean;
  runAdapterCalls: number;
}

/** `O` types the outputs, e.g. the `Outputs` that `kestu types --lang ts` writes. */
export interface RunResult<O extends object = Values> {
  /** Output name -> value, in the program's output order. */
  outputs: O;
  metrics: Metrics;
  /** The argument of the tool call, when the program made one. */
  calls: Record<string, Json>[];
  /** The runner's response line as it came. */
  response: string;
}

export interface ProgramInput<N extends string = string> {
  name: N;
  type: string;
  /** Absent for a required input. */
  default?: Json;
}

/** `I` and `O` type the names of the inputs and outputs. */
export interface CheckResult<I extends object = Values, O extends object = Values> {
  ok: true;
  entry: string;
  files: string[];
  program: {
    name: string;
    featureLevel: number;
    inputs: ProgramInput<keyof I & string>[];
    outputs: { name: keyof O & string; type: string }[];
  };
  profile: { accepted: boolean; rule?: string; help?: string };
  /** The program's interface as JSON Schema, as `kestu schema` prints it. */
  interface: ProgramInterface;
}

/** A JSON Schema (draft 2020-12) document. */
export type JsonSchema = { [key: string]: Json };

export interface ProgramInterface {
  name: string;
  /** The entry file's leading comment. */
  description: string;
  /** The inputs as run() takes them. */
  inputs: JsonSchema;
  /** The outputs as run() returns them. */
  outputs: JsonSchema;
  /** What the program reads from its tool's reply. */
  reply: JsonSchema;
  /** True when the program reads the reply in ways the contract cannot list. */
  replyPartial: boolean;
  /** Where and why: "results[]: a field read through a computed name". */
  replyUnseen: string[];
}

export interface Location {
  path: string | null;
  /** Absent where the place was traced back from a runtime failure. */
  offset?: number | null;
  line: number;
  column: number | null;
}

/** `run<Inputs, Outputs>(...)` with the types `kestu types --lang ts` writes types inputs and outputs. */
export function run<I extends object = Values, O extends object = Values, R extends object = Record<string, Json>>(
  options: RunOptions<Given<I>, Given<R>>,
): Promise<RunResult<O>>;
export function check<I extends object = Values, O extends object = Values>(
  project: Project,
  options?: { entry?: string; runner?: string },
): Promise<CheckResult<I, O>>;
export function check<I extends object = Values, O extends object = Values>(options: {
  project: Project;
  entry?: string;
  runner?: string;
}): Promise<CheckResult<I, O>>;
export function buildRequest<I extends object = Values>(options: RunOptions<Given<I>>): Promise<string>;

/** The static bound of `kestu check --cost --json`: steps and output bytes a run can use. */
export interface CostBound {
  total: { steps: number; outputBytes: number };
  afterCall: { steps: number; outputBytes: number };
  callPossible: boolean;
  dependsOnReply: boolean;
  surelyFails: boolean;
  /** N: the reply's largest size, in UTF-8 bytes of its canonical JSON text. */
  replyBytes: number;
  /** K when a reply example was given, else null. */
  replyScale: number | null;
  budget: { maxSteps: number; maxOutputBytes: number };
  canExceedBudget: boolean;
  derives: { name: string; file: string; line: number; column: number; steps: number; valueBytes: number; exact: boolean; afterCall: boolean; reached: boolean }[];
  dominantDerive: string | null;
  dominantStage: { kind: string; name: string; derive: string; file: string; line: number; column: number; steps: number } | null;
  /** The bound at replies of 1, 4, 16 and 64 KiB and the order of its growth. */
  curve: {
    points: { replyBytes: number; steps: number; outputBytes: number; afterCallSteps: number }[];
    growth: 'constant' | 'linear' | 'n log n' | 'quadratic';
    growthDerive: string | null;
  };
}
export function costBound(options: {
  project: Project;
  inputs?: Record<string, Value>;
  budget?: Budget;
  /** N, the largest reply the tool can give: UTF-8 bytes of its canonical JSON text as the
   * runner holds it (1e20 counts 21 bytes); default what a reply frame can carry. */
  replyBytes?: number;
  /** A reply like the tool's: the bound holds for every reply of its shape, lists and texts
   * at most `scale` times as long (numbers any value). */
  replyExample?: Record<string, Json>;
  /** K for replyExample (default 1). */
  scale?: number;
  entry?: string;
  runner?: string;
}): Promise<CostBound>;

/** One case of `kestu test`: passed, or what differs from its expectation. */
export interface CaseResult {
  name: string;
  file: string;
  passed: boolean;
  /** What is wrong with the case file itself, when it is. */
  problem?: string;
  differences: { at: string; message: string; expected?: Json; actual?: Json }[];
}
export interface TestResults {
  ok: boolean;
  passed: number;
  failed: number;
  cases: CaseResult[];
}
/** Runs the cases of a project folder (its tests/ folder, or `cases`) through
 * `kestu test --json`; rejects with a KestuError when the project does not compile. */
export function test(
  folder: string,
  options?: { filter?: string; cases?: string; jobs?: number; runner?: string },
): Promise<TestResults>;

export class Pool {
  constructor(options?: { maxWorkers?: number; runner?: string; timeoutMs?: number });
  readonly maxWorkers: number;
  run<I extends object = Values, O extends object = Values, R extends object = Record<string, Json>>(
    options: RunOptions<Given<I>, Given<R>>,
  ): Promise<RunResult<O>>;
  close(): void;
}

/** The runner (or the checker) answered with an error, or the broker refused
 * an input or budget before the runner started (KESTU_INPUT, KESTU_BUDGET,
 * phase "broker"). */
export class KestuError extends Error {
  code: string;
  phase: string;
  location: Location | null;
  /** The checker's or the broker's message (the input's name, its type and the
   * value given), or the rule a profile refusal breaks. */
  detail: string | null;
  help: string | null;
  /** The first paragraph of the code's entry in the error catalogue. */
  explanation: string | null;
  response: string | null;
  /** What the tool threw, when the error is the tool's failure. */
  toolError: unknown;
  /** A runtime failure, as `kestu run` reports it (null or [] where nothing
   * was found): what went wrong in English, from the code and the figures. */
  headline: string | null;
  /** The runtime's own message, exactly as it wrote it (most are Russian). */
  runtimeMessage: string | null;
  /** The derive being computed, and where it is declared. */
  derive: string | null;
  deriveLocation: Location | null;
  /** The stage or operation that failed ("the builtin readInt"); its place is `location`. */
  operation: string | null;
  /** The figures that matter ("index: 2; the list's length: 2", ...). */
  figures: string[];
  notes: string[];
  /** What went wrong around the run, when seen. */
  failureCause: string | null;
}

/** `value` with every JSON boolean turned into the Truth text "yes" or "no". */
export function booleansAsTruth<T>(value: T): unknown;

export class RunnerError extends Error {
  stderr: string;
  exitStatus: number | null;
  signal: string | null;
}
export class RunnerNotFound extends RunnerError {}
export class RunnerCrashed extends RunnerError {}
export class RunnerTimeout extends RunnerError {}
export class ProtocolError extends RunnerError {}

/** Throw from a tool to fail the call with a host code, e.g. new ToolError("AGENT_TIMEOUT"). */
export class ToolError extends Error {
  constructor(code: string, message?: string);
  code: string;
}

export const HOST_ERROR_CODES: readonly string[];
export const ADAPTER_VERSION: string;
export const DEFAULT_TIMEOUT_MS: number;
export function explain(code: string): string | null;
export function shortExplanation(code: string): string | null;

export namespace wire {
  function jsonTree(value: Json): object;
  function typedTree(value: Value, type: string): object;
  function treeValue(tree: object, type?: string | null): Value;
  function numberBits(x: number): string;
  function bitsNumber(bits: string): number;
  function frame(body: string): Uint8Array;
}
