// SPDX-License-Identifier: MIT
import { CommandError } from './errors';
import { start } from './children';

function describeEnd(status: number | null, signal: NodeJS.Signals | null, spawnError?: Error): string {
  if (spawnError) return `could not run: ${spawnError.message}`;
  return signal ? `ended by ${signal}` : `exited with status ${status}`;
}

/** Runs a one-shot command and resolves its standard output parsed as one JSON object. */
export async function runJson(file: string, args: string[], env: NodeJS.ProcessEnv): Promise<Record<string, unknown>> {
  const started = start(file, args, env, false);
  const chunks: Buffer[] = [];
  started.child.stdout!.on('data', (b: Buffer) => chunks.push(b));
  const { status, signal, spawnError } = await started.closed;
  const stderr = started.stderr.toString();
  const what = `${file} ${args.join(' ')}`;
  if (spawnError || status !== 0) {
    const reason = stderr.trim().split('\n')[0];
    throw new CommandError(
      `${what}: ${describeEnd(status, signal, spawnError)}${reason ? `: ${reason}` : ''}`,
      status,
      signal,
      stderr,
    );
  }
  const text = Buffer.concat(chunks).toString('utf8');
  let answer: unknown;
  try {
    answer = JSON.parse(text);
  } catch {
    answer = undefined;
  }
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer))
    throw new CommandError(`${what}: unreadable answer ${JSON.stringify(text.slice(0, 200))}`, status, signal, stderr);
  return answer as Record<string, unknown>;
}

export { describeEnd };
