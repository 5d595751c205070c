// Loaded before every test file (e2e/run.sh): each test without a timeout of its own gets
// PM_E2E_TEST_MS (5 minutes by default), so a test that hangs fails under its own name and the
// file's other tests still run, instead of the whole run waiting on it.
import { createRequire, syncBuiltinESMExports } from "node:module";

const require = createRequire(import.meta.url);
const nodeTest = require("node:test");
const limit = Number(process.env.PM_E2E_TEST_MS) || 300000;
const plain = nodeTest.test;

// test(name?, options?, fn?) as node:test takes it, with the limit put into the options.
function limited(...args) {
  const named = typeof args[0] === "string" ? 1 : 0;
  const given = args[named] && typeof args[named] === "object" ? args[named] : null;
  const fn = args.find((a) => typeof a === "function");
  const options = { ...given, timeout: given?.timeout ?? limit };
  return named ? plain(args[0], options, fn) : plain(options, fn);
}
Object.assign(limited, plain);
nodeTest.test = limited;
syncBuiltinESMExports();
