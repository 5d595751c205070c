// One project file in a tab: Markdown rendered, anything else as plain text.
import { useEffect, useState } from "react";
import { CopyButton } from "../components/CopyButton";
import { Markdown } from "../components/Markdown";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { agentApi, type DocumentText } from "../conversation/model/api";
import "./Notes.css";

export const isMarkdownPath = (path: string) => /\.(md|markdown|mdx)$/i.test(path);

export function Document({ projectId, path }: { projectId: string; path: string }) {
  const [doc, setDoc] = useState<DocumentText | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    setDoc(null);
    setError(null);
    agentApi.readFile(projectId, path).then(
      (d) => alive && setDoc(d),
      (e) => alive && setError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [projectId, path]);

  return (
    <div className="doc-root" data-testid="document" data-path={path}>
      <div className="doc-head">
        <span className="grow" title={path}>
          {path}
        </span>
        {doc && <CopyButton text={doc.text} />}
      </div>
      <div className="doc-body selectable">
        {error !== null ? (
          <ErrorLine>{error}</ErrorLine>
        ) : doc === null ? (
          "…"
        ) : isMarkdownPath(path) ? (
          <Markdown text={doc.text} projectId={projectId} />
        ) : (
          <pre className="doc-plain">{doc.text}</pre>
        )}
      </div>
    </div>
  );
}
