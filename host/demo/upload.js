// Where JavaScript runs, the form sends each file as its own upload with a
// progress bar, and shows each result in place. Without JavaScript the form
// posts all files at once and the browser follows the redirect.
"use strict";

(function () {
  var form = document.getElementById("upload-form");
  var input = document.getElementById("files");
  var zone = document.getElementById("drop-zone");
  var list = document.getElementById("uploads");
  if (!form || !window.XMLHttpRequest || !window.FormData) return;
  document.documentElement.classList.add("js");

  var dropped = null;  // files dropped on the zone, used instead of the input's

  ["dragenter", "dragover"].forEach(function (type) {
    zone.addEventListener(type, function (e) {
      e.preventDefault();
      zone.classList.add("over");
    });
  });
  ["dragleave", "drop"].forEach(function (type) {
    zone.addEventListener(type, function () { zone.classList.remove("over"); });
  });
  zone.addEventListener("drop", function (e) {
    e.preventDefault();
    if (!e.dataTransfer || !e.dataTransfer.files.length) return;
    dropped = e.dataTransfer.files;
    input.required = false;
    uploadAll(dropped);
  });

  form.addEventListener("submit", function (e) {
    var files = dropped || input.files;
    if (!files || !files.length) return;  // let the browser say a file is needed
    e.preventDefault();
    uploadAll(files);
  });

  function uploadAll(files) {
    for (var i = 0; i < files.length; i++) uploadOne(files[i]);
    dropped = null;
    input.value = "";
    input.required = true;
  }

  function line(text, cls) {
    var p = document.createElement("p");
    p.className = cls;
    p.textContent = text;
    return p;
  }

  function uploadOne(file) {
    var item = document.createElement("li");
    item.className = "upload";
    item.appendChild(line(file.name + " · " + BrimlyFacts.formatSize(String(file.size)), "name"));
    var bar = document.createElement("progress");
    bar.max = 100;
    bar.value = 0;
    item.appendChild(bar);
    var state = line("Waiting…", "state");
    item.appendChild(state);
    list.appendChild(item);

    var data = new FormData();
    data.append("note", document.getElementById("note").value);
    data.append("file", file, file.name);

    var xhr = new XMLHttpRequest();
    xhr.open("POST", form.action);
    xhr.upload.addEventListener("progress", function (e) {
      if (!e.lengthComputable) return;
      bar.value = Math.round(e.loaded * 100 / e.total);
      state.textContent = "Sending… " + bar.value + "%";
    });
    xhr.addEventListener("load", function () {
      // The extension answers with a redirect to a result page; its address
      // carries the facts of the upload.
      bar.value = 100;
      var url = new URL(xhr.responseURL || form.action, window.location.href);
      var parsed = BrimlyFacts.parse(url.search);
      var ok = parsed.status === "200";
      item.classList.add(ok ? "done" : "failed");
      state.textContent = ok ? "Stored." : (BrimlyFacts.reasonFor(parsed.status) || "The upload failed.");
      var facts = document.createElement("dl");
      facts.className = "facts";
      BrimlyFacts.render(facts, parsed);
      item.appendChild(facts);
      if (url.pathname !== new URL(form.action).pathname) {
        var link = document.createElement("a");
        link.className = "result-link";
        link.href = url.href;
        link.textContent = "Result page";
        item.appendChild(link);
      }
    });
    xhr.addEventListener("error", function () {
      item.classList.add("failed");
      state.textContent = "The connection to the server failed.";
    });
    xhr.send(data);
  }
})();
