// Reading one bottom-bar answer: 400 coloured lines of 120 characters, parsed into segments
// and highlighted, beside the floor of stripping their escapes with one regular expression.
import { bench, describe } from "vitest";
import { highlight, plainText, readLine } from "../src/services/ansi";

const E = "\x1b";
const samples = [
  `${E}[32m✓${E}[0m compiled src/components/Button.tsx in 340ms — see https://localhost:5173/docs (ok)`,
  `${E}[38;5;196merror${E}[0m[E0308]: mismatched types at src/main.rs:12:5, expected \`u32\`, found \`i64\``,
  `${E}[38;2;120;200;80mGET${E}[0m /api/items 200 12.4 kB in 8 ms ${E}[90m(cache hit)${E}[0m warning: deprecated`,
  `${E}[1;33mwarn${E}[22m package.json: peer dependency missing; run \`npm ci\` again, 3 files changed`,
];
const lines = Array.from({ length: 400 }, (_, i) => {
  let s = samples[i % samples.length] + ` #${i} `;
  while (plainText(s).length < 120) s += "x";
  return s;
});
const STRIP = new RegExp(`${E}(?:\\[[0-?]*[ -/]*[@-~]|\\][^\\x07${E}]*(?:\\x07|${E}.)?|.)`, "g");

describe("400 lines of 120 characters", () => {
  bench("read and highlight", () => {
    for (const line of lines) for (const seg of readLine(line)) if (!seg.style.fg) highlight(seg.text);
  });
  bench("read only", () => {
    for (const line of lines) readLine(line);
  });
  bench("floor: strip escapes with one regular expression", () => {
    for (const line of lines) line.replace(STRIP, "");
  });
});
