// A project's folder, asked once per page, and the paths and titles the agent gives shown from
// it: "/home/ada/site/src/app.ts" reads "src/app.ts" in the project "/home/ada/site".
import { useEffect, useState } from "react";
import { projectApi } from "./api";
import { pagePart } from "../pageState";

const pageRoots = pagePart(() => new Map<string, Promise<string>>());

function rootOf(projectId: string): Promise<string> {
  const roots = pageRoots();
  let root = roots.get(projectId);
  if (!root) {
    root = projectApi.getProject(projectId).then(
      (p) => (p && typeof p.path === "string" ? p.path.replace(/\/+$/, "") : ""),
      () => "",
    );
    roots.set(projectId, root);
  }
  return root;
}

/** The project's folder, or "" until it is known (or when it cannot be). */
export function useProjectRoot(projectId: string): string {
  const [root, setRoot] = useState("");
  useEffect(() => {
    let alive = true;
    setRoot("");
    void rootOf(projectId).then((r) => alive && setRoot(r));
    return () => {
      alive = false;
    };
  }, [projectId]);
  return root;
}

/** `text` with every path inside `root` written from the project's folder. */
export function fromProject(text: string, root: string): string {
  if (!root || root === "/" || !text.includes(root + "/")) return text;
  // Only where a path starts: "/x/home/ada/site/…" is no path of the project.
  const escaped = root.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return text.replace(new RegExp(`(^|[\\s"'\`(\\[])${escaped}/`, "g"), "$1");
}

/**
 * A tool's title as a person reads it: an MCP tool's id ("mcp__pellow-marsk__service_start")
 * reads as its name ("service start"), followed by its server's name when that is not this
 * program's own ("query (db)").
 */
export function toolTitle(title: string): string {
  const m = /^mcp__(.+?)__([A-Za-z0-9_-]+)(.*)$/s.exec(title);
  if (!m) return title;
  const name = m[2].replace(/_/g, " ");
  return (m[1] === "pellow-marsk" ? name : `${name} (${m[1]})`) + m[3];
}
