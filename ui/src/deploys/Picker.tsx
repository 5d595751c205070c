// The dialog that chooses which provider projects (and branches) the Deploys panel follows,
// from every project the registered deploy keys can see.
import { useEffect, useRef, useState } from "react";
import { Modal } from "../components/Modal";
import { ErrorLine } from "../components/ErrorLine";
import { errorText } from "../lib/errors";
import { useTexts } from "../i18n";
import { deploysApi, type Key, type Target, type VercelProject } from "./api";
import { groupProjects, matchesFilter, projectKey, type Chosen, type KeyGroup } from "./model";

interface Branches {
  keyId: string;
  list: string[] | null; // null while reading
}

export function DeployPicker({
  followed,
  onDone,
  onClose,
}: {
  followed: Target[];
  onDone: (chosen: Chosen[], seen: Set<string>) => void;
  onClose: () => void;
}) {
  const t = useTexts();
  const [keys, setKeys] = useState<Key[] | null>(null);
  const [groups, setGroups] = useState<KeyGroup[] | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const [filter, setFilter] = useState("");
  // Chosen projects and, per project, the ticked branches in the order they were ticked.
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(followed.map(projectKey)));
  const [ticked, setTicked] = useState<Record<string, string[]>>(() => {
    const out: Record<string, string[]> = {};
    for (const f of followed) out[projectKey(f)] = [...f.branches];
    return out;
  });
  const [branches, setBranches] = useState<Record<string, Branches>>({});
  const alive = useRef(true);
  const asked = useRef(new Set<string>());

  const addError = (text: string) => alive.current && setErrors((list) => [...list, text]);

  const loadBranches = (p: VercelProject, keyId: string) => {
    const id = projectKey(p);
    if (asked.current.has(id)) return;
    asked.current.add(id);
    setBranches((b) => ({ ...b, [id]: { keyId, list: null } }));
    deploysApi.branches(keyId, p.project, p.team).then(
      (list) => alive.current && setBranches((b) => ({ ...b, [id]: { keyId, list: Array.isArray(list) ? list : [] } })),
      (e) => {
        if (!alive.current) return;
        setBranches((b) => ({ ...b, [id]: { keyId, list: [] } }));
        addError(t("deploys.namedError", { name: p.name, error: errorText(e) }));
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    (async () => {
      let list: Key[] = [];
      try {
        const answer = await deploysApi.keys();
        list = Array.isArray(answer) ? answer : [];
      } catch {
        list = [];
      }
      if (!alive.current) return;
      setKeys(list);
      const answers = await Promise.all(
        list.map((k) =>
          deploysApi.projects(k.id).then(
            (ps) => (Array.isArray(ps) ? ps : []),
            (e) => {
              addError(t("deploys.namedError", { name: k.label, error: errorText(e) }));
              return null;
            },
          ),
        ),
      );
      if (!alive.current) return;
      const grouped = groupProjects(list, answers);
      setGroups(grouped);
      for (const g of grouped) for (const p of g.projects) if (chosen.has(projectKey(p))) loadBranches(p, g.key.id);
    })();
    return () => {
      alive.current = false;
    };
    // Read once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const toggleProject = (p: VercelProject, keyId: string) => {
    const id = projectKey(p);
    setChosen((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
    if (!chosen.has(id)) loadBranches(p, keyId);
  };

  const toggleBranch = (id: string, branch: string) =>
    setTicked((all) => {
      const list = all[id] ?? [];
      return { ...all, [id]: list.includes(branch) ? list.filter((b) => b !== branch) : [...list, branch] };
    });

  const done = () => {
    if (!groups) return;
    const picked: Chosen[] = [];
    const seen = new Set<string>();
    for (const g of groups)
      for (const p of g.projects) {
        const id = projectKey(p);
        seen.add(id);
        if (chosen.has(id)) picked.push({ project: p, branches: ticked[id] ?? [] });
      }
    onDone(picked, seen);
  };

  const remembered = (id: string) => ticked[id] ?? [];
  const rowsOf = (id: string): string[] => {
    const listed = branches[id]?.list ?? [];
    const extra = remembered(id).filter((b) => !listed.includes(b));
    return [...extra, ...listed];
  };

  let body;
  if (keys === null || (keys.length > 0 && groups === null)) {
    body = <div className="dp-note">{t("deploys.reading")}</div>;
  } else if (keys.length === 0) {
    body = <div className="dp-note">{t("deploys.noKeys")}</div>;
  } else {
    body = (
      <>
        <input
          className="dp-filter"
          data-testid="deploys-filter"
          placeholder={t("deploys.filter")}
          value={filter}
          spellCheck={false}
          onChange={(e) => setFilter(e.target.value)}
        />
        <div className="dp-pick-list">
          {(groups ?? []).map((g) => {
            const shown = g.projects.filter((p) => matchesFilter(p, filter));
            return (
              <div key={g.key.id} className="dp-pick-key">
                {keys.length > 1 && <div className="dp-pick-key-label">{g.key.label}</div>}
                {shown.map((p) => {
                  const id = projectKey(p);
                  const on = chosen.has(id);
                  const state = branches[id];
                  return (
                    <div key={id} className="dp-pick-project">
                      <label className="dp-check" data-testid="pick-project">
                        <input type="checkbox" checked={on} onChange={() => toggleProject(p, g.key.id)} />
                        <span>{p.name}</span>
                        {p.teamName && <span className="dp-team">{p.teamName}</span>}
                      </label>
                      {on && (
                        <div className="dp-branches">
                          {state?.list === null ? (
                            <div className="dp-note">{t("deploys.reading")}</div>
                          ) : (
                            <>
                              {rowsOf(id).map((b) => (
                                <label key={b} className="dp-check" data-testid="pick-branch">
                                  <input type="checkbox" checked={remembered(id).includes(b)} onChange={() => toggleBranch(id, b)} />
                                  <span>{b}</span>
                                </label>
                              ))}
                              {state && remembered(id).length === 0 && <div className="dp-note">{t("deploys.anyBranch")}</div>}
                            </>
                          )}
                        </div>
                      )}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      </>
    );
  }

  return (
    <Modal
      title={t("deploys.pickTitle")}
      subtitle={t("deploys.pickHint")}
      onClose={onClose}
      footer={
        <div className="dp-actions">
          <button type="button" className="btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" className="btn primary" data-testid="pick-done" disabled={groups === null} onClick={done}>
            {t("common.done")}
          </button>
        </div>
      }
    >
      {errors.map((e, i) => (
        <ErrorLine key={i} data-testid="pick-error">
          {e}
        </ErrorLine>
      ))}
      {body}
    </Modal>
  );
}
