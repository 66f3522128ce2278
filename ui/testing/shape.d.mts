export function shapeProblem(value: unknown, real: unknown, at?: string): string | null;
export function answerProblem(shapes: Record<string, unknown>, cmd: string, value: unknown): string | null;
