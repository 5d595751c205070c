// The worker that parses an answer's pieces away from the page's main thread: a text in, its
// HTML (plain Markdown) or its tree out, under the same id, with the time its parse took.
import { markdownPiece } from "../../components/markdownTree";

interface Scope {
  onmessage: ((e: MessageEvent<{ id: number; text: string }>) => void) | null;
  postMessage(message: unknown): void;
}
const scope = self as unknown as Scope;

scope.onmessage = (e) => {
  const { id, text } = e.data;
  try {
    const t0 = performance.now();
    const piece = markdownPiece(text);
    const ms = performance.now() - t0;
    scope.postMessage(typeof piece === "string" ? { id, html: piece, ms } : { id, tree: piece, ms });
  } catch (err) {
    scope.postMessage({ id, error: String(err) });
  }
};
