// A whole task record for tests, every field present as the back end answers it.
import type { Task } from "../tasks/model";

export function task(fields: Partial<Task> & { id: string }): Task {
  return {
    title: fields.id,
    state: "en_attente",
    created: "2025-01-01T00:00:00",
    updated: "2025-01-01T00:00:00",
    request: "",
    result: "",
    notes: "",
    checks: [],
    commit: "",
    parent: "",
    born: "",
    capture: "",
    shot: "",
    goal: "",
    decisions: "",
    frontier: [],
    grasp: "",
    touch: [],
    proof: "",
    unsure: "",
    domain: [],
    nature: "",
    ...fields,
  };
}
