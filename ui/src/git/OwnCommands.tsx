// One line saying which of a repository's own commands (hooks, filters, fsmonitor, ssh command…)
// the person's commit, push or fetch will run, as a terminal git would: nothing when none.
import { useEffect, useState } from "react";
import { Terminal } from "lucide-react";
import { useTexts } from "../i18n";
import { quietly } from "../quietly";
import { gitApi, type Repo } from "./api";

export type RunKind = "commit" | "push" | "fetch";

/** The own commands of each repository by path, read once per list; repositories with none are left out. */
export function useOwnCommands(projectId: string, repos: Pick<Repo, "path" | "name">[] | null, kind: RunKind, when = true) {
  const [found, setFound] = useState<{ name: string; commands: string[] }[]>([]);
  // null until the list comes: the project's own repository alone has the path "", so the key
  // changes when it arrives.
  const paths = repos ? repos.map((r) => r.path).join("\n") : null;
  useEffect(() => {
    if (!repos || !when) return;
    let alive = true;
    setFound([]);
    Promise.all(
      repos.map((r) =>
        gitApi.ownCommands(projectId, r.path, kind).then(
          (commands) => ({ name: r.name, commands: Array.isArray(commands) ? commands : [] }),
          () => ({ name: r.name, commands: [] as string[] }),
        ),
      ),
    ).then((list) => alive && setFound(list.filter((x) => x.commands.length > 0)), quietly("the run says nothing of its own commands"));
    return () => {
      alive = false;
    };
    // The list is known by its paths: a new array of the same repositories asks nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, paths, kind, when]);
  return found;
}

export function OwnCommandsLine({ found, named }: { found: { name: string; commands: string[] }[]; named: boolean }) {
  const t = useTexts();
  if (!found.length) return null;
  const names =
    named || found.length > 1 ? found.map((f) => `${f.name}: ${f.commands.join(", ")}`).join("; ") : found[0].commands.join(", ");
  return (
    <p className="gd-note gd-own" data-testid="git-own-commands">
      <Terminal size={12} />
      <span>{t("git.ownCommands", { names })}</span>
    </p>
  );
}
