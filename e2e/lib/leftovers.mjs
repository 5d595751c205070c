// The service shapes that used to escape a stop without a cgroup, and what the tests read of
// /proc to find what is left of them.
import fs from "node:fs";

export const SHAPES = [
  ["grandchildren", "while :; do (sleep 0.05 &); sleep 0.1; done"],
  ["cleared", "env -i sh -c '(setsid sleep 300 & echo $! > cleared.pid)'; exit 0"],
  [
    "renamed",
    `perl -MPOSIX -e '$0 = "renamed"; exit 0 if fork; POSIX::setsid(); exit 0 if fork; ` +
      `open my $f, ">", "renamed.pid"; print $f $$; close $f; sleep 300'; exit 0`,
  ],
  ["stubborn", "trap '' TERM; echo $$ > stubborn.pid; while :; do sleep 1; done"],
];
export const services = SHAPES.map(([id, command]) => ({ id, name: id, dir: "", command, port: null, description: "", kind: "service", locks: [] }));
export const PID_FILES = ["cleared", "renamed", "stubborn"];

export function processes() {
  const out = [];
  for (const n of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(n)) continue;
    try {
      const st = fs.readFileSync(`/proc/${n}/stat`, "utf8");
      const tail = st.slice(st.lastIndexOf(")") + 2).split(" ");
      out.push({ pid: Number(n), state: tail[0], ppid: Number(tail[1]), comm: st.slice(st.indexOf("(") + 1, st.lastIndexOf(")")) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function below(root) {
  const all = processes();
  const out = [];
  for (let todo = [root]; todo.length; ) {
    const p = todo.pop();
    for (const c of all.filter((x) => x.ppid === p)) {
      out.push(c);
      todo.push(c.pid);
    }
  }
  return out;
}

export const alive = (pid) => {
  try {
    return !/\) [ZX] /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};

// The pids the detached shapes wrote in `dir`, once all of them are there (else null).
export function pidsWritten(dir) {
  const read = PID_FILES.map((f) => {
    try {
      return Number(fs.readFileSync(`${dir}/${f}.pid`, "utf8"));
    } catch {
      return 0;
    }
  });
  return read.every((n) => n > 0) ? read : null;
}
