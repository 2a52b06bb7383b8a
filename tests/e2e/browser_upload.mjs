// Drives Debian's chromium through the demo site: with JavaScript (progress
// and result in place, then the ok page) and without (the plain form and
// the redirect). Prints what the pages showed as one JSON line.
// Usage: node browser_upload.mjs BASE_URL FILE_WITH_JS FILE_WITHOUT_JS SHOT_DIR
import { chromium } from "playwright-core";
import path from "node:path";

const [base, fileJs, fileNoJs, shots] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
const result = {};
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 800 } });
  await page.goto(base + "/");
  await page.setInputFiles("#files", fileJs);
  await page.fill("#note", "sent from chromium");
  await page.click("#send");
  const finished = page.locator(".upload.done, .upload.failed");
  try {
    await finished.first().waitFor({ timeout: 60000 });
  } finally {
    await page.screenshot({ path: path.join(shots, "demo-in-place.png"), fullPage: true });
  }
  const done = page.locator(".upload.done");
  if ((await done.count()) === 0) throw new Error("upload failed in place: " + (await page.locator("#uploads").innerText()));
  result.inPlace = {
    state: await done.locator(".state").textContent(),
    file: await done.locator(".fact-file").textContent(),
    size: await done.locator(".fact-size").textContent(),
    progress: await done.locator("progress").getAttribute("value") ?? String(await done.locator("progress").evaluate((p) => p.value)),
  };
  await done.locator(".result-link").click();
  await page.waitForURL(/\/ok\.html\?/, { timeout: 30000 });
  await page.locator(".fact-size").waitFor({ timeout: 30000 });
  result.okPage = {
    url: page.url(),
    title: await page.locator("h1").textContent(),
    file: await page.locator(".fact-file").textContent(),
    size: await page.locator(".fact-size").textContent(),
    note: await page.locator(".fact-note").textContent(),
  };
  await page.screenshot({ path: path.join(shots, "demo-ok-page.png"), fullPage: true });

  const plain = await browser.newContext({ javaScriptEnabled: false });
  const page2 = await plain.newPage();
  await page2.goto(base + "/");
  await page2.setInputFiles("#files", fileNoJs);
  await page2.fill("#note", "no script");
  await Promise.all([page2.waitForURL(/\/ok\.html\?/, { timeout: 60000 }), page2.click("#send")]);
  result.withoutScript = { url: page2.url(), title: await page2.locator("h1").textContent() };
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
