// Shows the facts that the redirect carries in the page's query. Every
// value is set as text, never as markup: it comes from the address bar.
"use strict";

var BrimlyFacts = (function () {
  var labels = [
    ["id", "Upload identifier"],
    ["file", "File name"],
    ["size", "Size"],
    ["status", "Status"],
    ["stored", "Stored as"],
    ["note", "Note"]
  ];

  var reasons = {
    "200": "Your file has been stored.",
    "940": "A file of this name exists already on the server.",
    "950": "The upload ended before the file was complete.",
    "960": "The server could not create the file.",
    "970": "The server could not write the file.",
    "975": "Files of this kind are not accepted.",
    "980": "The server could not store the file.",
    "985": "The form held more files than the server takes at once.",
    "999": "The upload could not be read."
  };

  function formatSize(text) {
    if (!/^[0-9]+$/.test(text)) return text;
    var n = Number(text);
    var unit = n === 1 ? "byte" : "bytes";
    if (n < 1024) return n + " " + unit;
    var units = ["KiB", "MiB", "GiB"];
    var v = n, i = -1;
    do { v /= 1024; i++; } while (v >= 1024 && i < units.length - 1);
    return v.toFixed(1) + " " + units[i] + " (" + n + " bytes)";
  }

  // Reads the facts from a query string (with or without "?").
  function parse(query) {
    var params = new URLSearchParams(query);
    var facts = [];
    labels.forEach(function (pair) {
      var v = params.get(pair[0]);
      if (v !== null && v !== "") facts.push({ key: pair[0], label: pair[1], value: v });
    });
    return { facts: facts, status: params.get("status") || "" };
  }

  // Fills a <dl> with the facts, as text.
  function render(list, parsed) {
    while (list.firstChild) list.removeChild(list.firstChild);
    parsed.facts.forEach(function (f) {
      var dt = document.createElement("dt");
      dt.textContent = f.label;
      var dd = document.createElement("dd");
      dd.className = "fact-" + f.key;
      dd.textContent = f.key === "size" ? formatSize(f.value) : f.value;
      list.appendChild(dt);
      list.appendChild(dd);
    });
  }

  function reasonFor(status) {
    if (reasons[status]) return reasons[status];
    if (/^9[0-3]0$/.test(status)) return "The server could not receive the upload (" + status + ").";
    return "";
  }

  return { parse: parse, render: render, reasonFor: reasonFor, formatSize: formatSize };
})();

(function () {
  var list = document.getElementById("facts");
  if (!list) return;
  var parsed = BrimlyFacts.parse(window.location.search);
  BrimlyFacts.render(list, parsed);
  var reason = BrimlyFacts.reasonFor(parsed.status);
  if (reason) document.getElementById("reason").textContent = reason;
})();
