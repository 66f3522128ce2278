export function withPdf<T>(bytes: Uint8Array, fn: (file: string) => T): T;
export function qpdfCheck(bytes: Uint8Array): { status: number | null; output: string };
export function pdfText(bytes: Uint8Array): string;
