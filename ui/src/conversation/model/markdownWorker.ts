// The worker that parses an answer's pieces away from the page's main thread: a text in, its
// tree out, under the same id.
import { markdownTree } from "../../components/markdownTree";

interface Scope {
  onmessage: ((e: MessageEvent<{ id: number; text: string }>) => void) | null;
  postMessage(message: unknown): void;
}
const scope = self as unknown as Scope;

scope.onmessage = (e) => {
  const { id, text } = e.data;
  try {
    scope.postMessage({ id, tree: markdownTree(text) });
  } catch (err) {
    scope.postMessage({ id, error: String(err) });
  }
};
