// Development harness only: serves ui/dist with the mock bridge loaded before the page.
// node harness/serve.mjs [port]   (build first: npm run build)
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "dist");
const port = Number(process.argv[2] ?? 1432);
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  try {
    if (url.pathname === "/harness/mock.js") {
      res.writeHead(200, { "content-type": types[".js"] }).end(await readFile(join(here, "mock.js")));
      return;
    }
    const path = url.pathname === "/" ? "index.html" : normalize(url.pathname).replace(/^(\.\.[/\\])+/, "");
    let body = await readFile(join(dist, path));
    if (path === "index.html") {
      body = body
        .toString()
        .replace("__PM_STYLE_NONCE__", "harness")
        .replace(/<script type="module"/, '<script src="/harness/mock.js"></script><script type="module"');
    }
    res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(port, "127.0.0.1", () => console.log(`harness on http://127.0.0.1:${port}/`));
