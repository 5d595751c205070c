import type { Root } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { memo, type ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { useTexts } from "../i18n";
import { emitOpenDocument } from "../lib/signals";
import { linkApi } from "../lib/api";
import { CopyButton } from "./CopyButton";
import { TaskChip } from "./TaskChip";
import { isExternal, isTaskId, looksLikePath, safeUrl } from "./markdownRules";
import "./Markdown.css";
import { quietly } from "../quietly";

interface HastNode {
  type: string;
  value?: string;
  children?: HastNode[];
}

function textOf(node: HastNode | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(textOf).join("");
}

function openLink(url: string): void {
  if (url) linkApi.openExternal(url).catch(quietly("nothing opens, which the person sees; the log keeps why"));
}

function CodeBlock({ text, children }: { text: string; children: ReactNode }) {
  const t = useTexts();
  return (
    <div className="pm-md-pre">
      <pre>{children}</pre>
      <CopyButton className="pm-md-copy" text={text} title={t("common.copyCode")} />
    </div>
  );
}

// One set of components for each project, kept: a component made anew at each draw is a new
// type to React, which would then throw away and rebuild every element of a view whose text grew.
const componentSets = new Map<string | undefined, Components>();

function components(projectId: string | undefined): Components {
  let set = componentSets.get(projectId);
  if (!set) componentSets.set(projectId, (set = makeComponents(projectId)));
  return set;
}

function makeComponents(projectId: string | undefined): Components {
  return {
    a({ href, children, node: _node, ...rest }) {
      const url = href ?? "";
      return (
        <a
          {...rest}
          href={url || undefined}
          onClick={(e) => {
            e.preventDefault();
            openLink(url);
          }}
        >
          {children}
        </a>
      );
    },
    img({ src, alt, node: _node }) {
      const url = typeof src === "string" ? src : "";
      // Pictures are never fetched from outside: a remote one is offered as a link.
      if (!url || isExternal(url)) {
        return url ? (
          <a
            href={url}
            className="pm-md-remote-img"
            onClick={(e) => {
              e.preventDefault();
              openLink(url);
            }}
          >
            {alt || url}
          </a>
        ) : (
          <span className="pm-md-remote-img">{alt}</span>
        );
      }
      return <img src={url} alt={alt ?? ""} />;
    },
    pre({ children, node }) {
      return <CodeBlock text={textOf(node as HastNode)}>{children}</CodeBlock>;
    },
    code({ children, className, node }) {
      const text = textOf(node as HastNode);
      if (projectId && isTaskId(text)) return <TaskChip projectId={projectId} id={text} />;
      if (looksLikePath(text)) {
        return (
          <code
            className={"pm-md-code path" + (className ? ` ${className}` : "")}
            role="link"
            tabIndex={0}
            onClick={() => emitOpenDocument(text)}
            onKeyDown={(e) => {
              if (e.key === "Enter") emitOpenDocument(text);
            }}
          >
            {children}
          </code>
        );
      }
      return <code className={"pm-md-code" + (className ? ` ${className}` : "")}>{children}</code>;
    },
    // Each paragraph, item and heading takes its direction from its own text: an Arabic or
    // Hebrew sentence reads right to left in a page set left to right.
    p: ({ node: _node, ...rest }) => <p dir="auto" {...rest} />,
    li: ({ node: _node, ...rest }) => <li dir="auto" {...rest} />,
    h1: ({ node: _node, ...rest }) => <h1 dir="auto" {...rest} />,
    h2: ({ node: _node, ...rest }) => <h2 dir="auto" {...rest} />,
    h3: ({ node: _node, ...rest }) => <h3 dir="auto" {...rest} />,
    h4: ({ node: _node, ...rest }) => <h4 dir="auto" {...rest} />,
    blockquote: ({ node: _node, ...rest }) => <blockquote dir="auto" {...rest} />,
    table({ children, node: _node }) {
      return (
        <div className="pm-md-table">
          <table>{children}</table>
        </div>
      );
    },
  };
}

const plugins = [remarkGfm];

/** GitHub-flavoured Markdown; raw HTML shows as its text and unsafe addresses are emptied. */
export const Markdown = memo(function Markdown({
  children,
  text,
  projectId,
}: {
  children?: string;
  text?: string;
  projectId?: string;
}): ReactNode {
  return (
    <div className="pm-md selectable">
      <ReactMarkdown remarkPlugins={plugins} components={components(projectId)} urlTransform={safeUrl}>
        {text ?? children ?? ""}
      </ReactMarkdown>
    </div>
  );
});

/**
 * A tree made by `markdownTree` (in a worker, say), drawn as `Markdown` draws the same text.
 */
export const MarkdownTree = memo(function MarkdownTree({ tree, projectId }: { tree: Root; projectId?: string }): ReactNode {
  return (
    <div className="pm-md selectable">
      {toJsxRuntime(tree, {
        Fragment,
        jsx,
        jsxs,
        components: components(projectId),
        ignoreInvalidStyle: true,
        passKeys: true,
        passNode: true,
      })}
    </div>
  );
});

/**
 * Plain Markdown as `plainHtml` wrote it (in a worker, say), drawn as `Markdown` draws the same
 * text. The page's own HTML parser builds it, which costs the page less than half what React
 * does, and leaves nothing behind for the collector: that counts while a long table streams.
 */
export const MarkdownHtml = memo(function MarkdownHtml({ html }: { html: string }): ReactNode {
  return <div className="pm-md selectable" dangerouslySetInnerHTML={{ __html: html }} />;
});
