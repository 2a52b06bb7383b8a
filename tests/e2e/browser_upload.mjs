// Drives Debian's chromium through the demo site and prints what the pages
// showed as one JSON line at the end. With JavaScript: an upload that waits
// for the server once its bytes are sent (printing WAITING when it shows
// that; then, told FULL on standard input once the server's queue is full,
// an upload the server refuses as busy, printing REFUSED when the page has
// shown that, so that the test can let the server go on), a stored file and
// a refused one in place, an answer too large for the server, answers that
// are not redirects (fulfilled by the browser's own request routing), and
// the result page behind a link. Without JavaScript: the plain form and the
// result pages the browser is redirected to.
// Usage: node browser_upload.mjs BASE_URL DIR SHOT_DIR
// DIR holds the files to send: wait.txt, busy.txt, photo.jpg, tool.exe,
// big.bin, small.txt, plain.txt, bad.exe.
import { chromium } from "playwright-core";
import path from "node:path";
import readline from "node:readline";

const [base, dir, shots] = process.argv.slice(2);
const file = (name) => path.join(dir, name);
const input = readline.createInterface({ input: process.stdin });
const told = input[Symbol.asyncIterator]();

// Waits for the test to write word on a line of its own.
async function toldTo(word) {
  const { value, done } = await told.next();
  if (done || value.trim() !== word) throw new Error("expected " + word + " on standard input, got " + value);
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
const result = {};

// What one upload item of the page shows once it has finished.
async function finished(item) {
  await item.locator(".state").waitFor();
  await item.and(item.page().locator(".upload.done, .upload.failed")).waitFor({ timeout: 60000 });
  const fact = async (key) => {
    const f = item.locator(".fact-" + key);
    return (await f.count()) ? await f.textContent() : null;
  };
  return {
    done: (await item.getAttribute("class")).includes("done"),
    state: await item.locator(".state").textContent(),
    file: await fact("file"),
    size: await fact("size"),
    status: await fact("status"),
    stored: await fact("stored"),
    text: await item.innerText(),
  };
}

// Sends one file with the page's form and gives the new upload item.
async function send(page, name) {
  const before = await page.locator(".upload").count();
  await page.setInputFiles("#files", file(name));
  await page.click("#send");
  const item = page.locator(".upload").nth(before);
  await item.waitFor();
  return item;
}

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 1400 } });
  await page.goto(base + "/");
  // Which browser the driver runs: the test compares it with Debian's chromium.
  result.browser = { version: browser.version(), userAgent: await page.evaluate(() => navigator.userAgent) };
  await page.fill("#note", "sent from chromium");

  // The server holds its answer: the page says the bytes are out.
  const waiting = await send(page, "wait.txt");
  await waiting.locator(".state", { hasText: "Sent — waiting for the server" }).waitFor({ timeout: 60000 });
  result.waiting = { state: await waiting.locator(".state").textContent() };
  await page.screenshot({ path: path.join(shots, "demo-waiting.png"), fullPage: true });
  console.log("WAITING");
  // The extension is still held by that upload and one more request waits
  // for it: the server answers the next one itself.
  await toldTo("FULL");
  result.busy = await finished(await send(page, "busy.txt"));
  console.log("REFUSED");
  result.waited = await finished(waiting);

  result.stored = await finished(await send(page, "photo.jpg"));
  result.refused = await finished(await send(page, "tool.exe"));
  result.tooLarge = await finished(await send(page, "big.bin"));

  // Answers that are not redirects, each as the host or a proxy gives it.
  result.answers = {};
  for (const status of [400, 408, 500, 502, 503]) {
    const handler = (route) => route.fulfill({ status, contentType: "text/plain", body: "No.\n" });
    await page.route("**/scripts/brimly.dll?**", handler);
    result.answers[status] = await finished(await send(page, "small.txt"));
    await page.unroute("**/scripts/brimly.dll?**", handler);
  }
  await page.screenshot({ path: path.join(shots, "demo-in-place.png"), fullPage: true });

  const stored = page.locator(".upload.done").nth(1);
  await stored.locator(".result-link").click();
  await page.waitForURL(/\/ok\.shtml\?/, { timeout: 30000 });
  result.okPage = {
    title: await page.locator("h1").textContent(),
    reason: await page.locator("#reason").textContent(),
    file: await page.locator(".fact-file").textContent(),
    note: await page.locator(".fact-note").textContent(),
  };

  // Without JavaScript: the browser follows the redirect to a result page
  // that the server filled in.
  const plain = await browser.newContext({ javaScriptEnabled: false });
  const page2 = await plain.newPage();
  result.withoutScript = {};
  for (const [name, where] of [["plain.txt", /\/ok\.shtml\?/], ["bad.exe", /\/violation\.shtml\?/]]) {
    await page2.goto(base + "/");
    await page2.setInputFiles("#files", file(name));
    await page2.fill("#note", "no script");
    await Promise.all([page2.waitForURL(where, { timeout: 60000 }), page2.click("#send")]);
    const fact = async (key) => {
      const f = page2.locator(".fact-" + key);
      return (await f.count()) ? await f.textContent() : null;
    };
    result.withoutScript[name] = {
      title: await page2.locator("h1").textContent(),
      reason: await page2.locator("#reason").textContent(),
      file: await fact("file"),
      size: await fact("size"),
      stored: await fact("stored"),
      text: await page2.locator("main").innerText(),
    };
    await page2.screenshot({ path: path.join(shots, "demo-no-script-" + name + ".png"), fullPage: true });
  }
} finally {
  input.close();
  await browser.close();
}
console.log(JSON.stringify(result));
