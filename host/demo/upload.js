// Where JavaScript runs, the form sends each file as its own upload with a
// progress bar, and shows each result in place: the reason and facts of the
// result page the server redirected to, or, when the server answered
// without a redirect, its HTTP status and what it means. Without
// JavaScript the form posts all files at once and the browser follows the
// redirect to the same result page.
"use strict";

(function () {
  var form = document.getElementById("upload-form");
  var input = document.getElementById("files");
  var zone = document.getElementById("drop-zone");
  var list = document.getElementById("uploads");
  if (!form || !window.XMLHttpRequest || !window.FormData || !window.URL) return;
  document.documentElement.classList.add("js");

  var dropped = null;  // files dropped on the zone, used instead of the input's

  // What an answer that is not a redirect means, by its HTTP status.
  var statusSentences = {
    400: "The server could not understand the upload.",
    403: "The server does not accept uploads here.",
    404: "There is no upload service at this address.",
    408: "The upload took too long: the server stopped waiting for it.",
    411: "The server needs to know the upload's size in advance.",
    413: "The file is larger than the server accepts.",
    414: "The upload's address is too long.",
    431: "The upload's request header is too large.",
    500: "The server failed while handling the upload.",
    501: "The server cannot read the upload in the form it was sent.",
    502: "The server behind this site did not answer properly.",
    503: "The server is busy; try again in a moment.",
    504: "The server behind this site did not answer in time.",
    507: "The server has no room for the upload."
  };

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

  function formatSize(n) {
    var unit = n === 1 ? "byte" : "bytes";
    if (n < 1024) return n + " " + unit;
    var units = ["KiB", "MiB", "GiB"];
    var v = n, i = -1;
    do { v /= 1024; i++; } while (v >= 1024 && i < units.length - 1);
    return v.toFixed(1) + " " + units[i] + " (" + n + " bytes)";
  }

  function line(text, cls) {
    var p = document.createElement("p");
    p.className = cls;
    p.textContent = text;
    return p;
  }

  // The sentence for an answer that is not a redirect to a result page.
  function statusSentence(status) {
    if (statusSentences[status]) return statusSentences[status];
    if (status >= 500) return statusSentences[500];
    if (status === 200) return "The server answered with an error page instead of a result.";
    return "The server did not take the upload.";
  }

  function uploadOne(file) {
    var item = document.createElement("li");
    item.className = "upload";
    item.appendChild(line(file.name + " · " + formatSize(file.size), "name"));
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

    var action = new URL(form.action, window.location.href);
    var xhr = new XMLHttpRequest();
    xhr.open("POST", action.href);
    xhr.responseType = "document";
    var sent = false;
    // Every byte is out; the answer comes once the server has stored them.
    function allSent() {
      if (sent || xhr.readyState === XMLHttpRequest.DONE) return;
      sent = true;
      bar.value = 100;
      state.textContent = "Sent — waiting for the server";
      item.classList.add("waiting");
    }
    xhr.upload.addEventListener("progress", function (e) {
      if (!e.lengthComputable || sent) return;
      // Browsers may tell the last byte only in a progress event and fire
      // the upload's load event together with the answer.
      if (e.loaded >= e.total) {
        allSent();
        return;
      }
      bar.value = Math.round(e.loaded * 100 / e.total);
      state.textContent = "Sending… " + bar.value + "%";
    });
    xhr.upload.addEventListener("load", allSent);
    xhr.addEventListener("load", function () {
      item.classList.remove("waiting");
      bar.value = 100;
      var answered = xhr.responseURL ? new URL(xhr.responseURL) : action;
      var redirected = answered.pathname !== action.pathname;
      var page = xhr.response;
      var reason = page && page.getElementById ? page.getElementById("reason") : null;
      if (redirected && xhr.status === 200 && reason) {
        // The result page says what happened, with the facts of the upload.
        var ok = page.body.classList.contains("result-ok");
        item.classList.add(ok ? "done" : "failed");
        state.textContent = reason.textContent;
        var facts = page.getElementById("facts");
        if (facts) {
          facts = document.importNode(facts, true);
          facts.removeAttribute("id");
          item.appendChild(facts);
        }
        var link = document.createElement("a");
        link.className = "result-link";
        link.href = answered.href;
        link.textContent = "Result page";
        item.appendChild(link);
        return;
      }
      item.classList.add("failed");
      if (redirected) {
        state.textContent = "The upload was answered, but its result page gave HTTP " + xhr.status + ".";
      } else {
        state.textContent = "HTTP " + xhr.status + ": " + statusSentence(xhr.status);
      }
    });
    xhr.addEventListener("error", function () {
      item.classList.remove("waiting");
      item.classList.add("failed");
      state.textContent = "No answer came: the connection to the server failed.";
    });
    xhr.send(data);
  }
})();
