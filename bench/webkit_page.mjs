// A blank page in WebKitGTK, the shell's engine, driven through WebKitWebDriver
// (its MiniBrowser) on a private Xvfb display, with the few calls the page
// benches need: open a URL, set the content, add a script, evaluate a
// function. `openChromiumPage` gives the same calls over Playwright, so a
// bench runs one measurement in both engines.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    // The display number comes back on descriptor 3.
    const proc = spawn(
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
      {
        stdio: ["ignore", "ignore", "ignore", "pipe"],
      },
    );
    let text = "";
    proc.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve({ proc, display: `:${text.trim()}` });
    });
    proc.on("exit", () => reject(new Error("Xvfb did not start")));
  });
}

export async function openWebKitPage() {
  const xvfb = await startXvfb();
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, DISPLAY: xvfb.display },
    stdio: "ignore",
  });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const payload = await res.json();
    if (!res.ok)
      throw new Error(`WebDriver ${path}: ${JSON.stringify(payload.value)}`);
    return payload.value;
  };
  let session;
  for (let i = 0; i < 100 && !session; i++) {
    try {
      session = await call("POST", "/session", {
        capabilities: { alwaysMatch: { browserName: "MiniBrowser" } },
      });
    } catch (err) {
      if (!String(err.cause?.code ?? err).includes("ECONNREFUSED")) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  if (!session) throw new Error("WebKitWebDriver did not start");
  const path = `/session/${session.sessionId}`;
  await call("POST", `${path}/timeouts`, { script: 600_000 });
  await call("POST", `${path}/window/rect`, { width: 1280, height: 800 }).catch(
    () => {},
  );
  return {
    engine: "WebKitGTK",
    async goto(url) {
      await call("POST", `${path}/url`, { url });
    },
    async setContent(html) {
      await call("POST", `${path}/execute/sync`, {
        script: "document.documentElement.innerHTML = arguments[0];",
        args: [html],
      });
    },
    async addScript(code) {
      await call("POST", `${path}/execute/sync`, {
        script:
          'const s = document.createElement("script"); s.textContent = arguments[0]; document.head.append(s);',
        args: [code],
      });
    },
    // `fn` is sent as source text and called with `arg`; it may return a promise.
    async evaluate(fn, arg) {
      return call("POST", `${path}/execute/async`, {
        script: `const done = arguments[1]; Promise.resolve((${fn.toString()})(arguments[0])).then(done, (e) => done({ __error: String(e) }));`,
        args: [arg],
      }).then((v) => {
        if (v && v.__error) throw new Error(v.__error);
        return v;
      });
    },
    async close() {
      await call("DELETE", path).catch(() => {});
      driver.kill();
      xvfb.proc.kill();
    },
  };
}

export async function openChromiumPage(chromium, viewport) {
  const browser = await chromium.launch({
    executablePath: process.env.VELMAR_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const page = await browser.newPage(viewport ? { viewport } : {});
  return {
    engine: "Chromium",
    goto: (url) => page.goto(url),
    setContent: (html) => page.setContent(html),
    addScript: (code) => page.addScriptTag({ content: code }),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    close: () => browser.close(),
  };
}
