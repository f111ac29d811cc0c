// The article form's helpers in the browser. The form works without them;
// with them the author loses nothing and does fewer chores:
//  - every field is kept in the browser's storage, per article, as the
//    author types, and offered back when the form opens again;
//  - leaving the page with unsaved changes asks first;
//  - an empty address is filled from the title as the author types, by the
//    same transliteration as the server's (GOST 7.79-2000 system B without
//    its marks);
//  - a file over 10 MiB is refused before anything is sent;
//  - the chosen file's name shows beside the Russian button;
//  - the text shows its word count;
//  - an image pasted or dropped into the text is uploaded and its Markdown
//    inserted at the cursor (when the form names an upload address).
(function () {
  "use strict";

  var MAX_UPLOAD = 10 * 1024 * 1024;
  var TOO_LARGE = "Файл больше 10 МиБ";
  var STORE = "quillmere:draft:";
  var PENDING = "quillmere:pending";

  // а..я by GOST 7.79-2000 system B, marks dropped; the server's table.
  var LOWER = ["a", "b", "v", "g", "d", "e", "zh", "z", "i", "j", "k", "l", "m", "n", "o", "p",
               "r", "s", "t", "u", "f", "x", "cz", "ch", "sh", "shh", "", "y", "", "e", "yu", "ya"];
  var OTHER = {0x451: "yo", 0x401: "yo", 0x456: "i", 0x406: "i", 0x457: "yi", 0x407: "yi",
               0x454: "ye", 0x404: "ye", 0x491: "g", 0x490: "g", 0x45e: "u", 0x40e: "u"};
  var SLUG_MAX = 80;

  // The Latin spelling of one code point, or null for a separator.
  function spell(c) {
    if (c >= 0x61 && c <= 0x7a) return String.fromCharCode(c);
    if (c >= 0x41 && c <= 0x5a) return String.fromCharCode(c + 32);
    if (c >= 0x30 && c <= 0x39) return String.fromCharCode(c);
    if (c >= 0x430 && c <= 0x44f) return LOWER[c - 0x430];
    if (c >= 0x410 && c <= 0x42f) return LOWER[c - 0x410];
    if (Object.prototype.hasOwnProperty.call(OTHER, c)) return OTHER[c];
    return null;
  }

  function slug(title) {
    var points = Array.from(title, function (ch) { return ch.codePointAt(0); });
    var out = "";
    var hyphen = false;
    for (var i = 0; i < points.length; i++) {
      var c = points[i];
      var latin = spell(c);
      if (c === 0x446 || c === 0x426) {
        var next = i + 1 < points.length ? spell(points[i + 1]) : null;
        if (next && "iejy".indexOf(next[0]) >= 0) latin = "c";
      }
      if (latin === null) {
        hyphen = out !== "";
        continue;
      }
      if (latin === "") continue;
      if (hyphen) out += "-";
      hyphen = false;
      out += latin;
    }
    if (out.length > SLUG_MAX) {
      var cut = out.lastIndexOf("-", SLUG_MAX);
      out = out.slice(0, cut <= 0 ? SLUG_MAX : cut);
    }
    return out;
  }

  // Words are runs of letters and digits, as the server counts them.
  function countWords(text) {
    var m = text.match(/[\p{L}\p{N}]+/gu);
    return m ? m.length : 0;
  }

  var plural = window.Intl && Intl.PluralRules ? new Intl.PluralRules("ru") : null;
  function wordsText(n) {
    var form = plural ? plural.select(n) : "many";
    var word = form === "one" ? "слово" : form === "few" ? "слова" : "слов";
    return "В тексте " + n + " " + word;
  }

  function storage(kind) {
    try {
      var s = window[kind];
      s.getItem("x");
      return s;
    } catch (e) {
      return null;
    }
  }

  window.quillmereSlug = slug;
  window.quillmereCountWords = countWords;

  var form = document.querySelector("form.admin-form[data-editor]");
  if (!form) return;
  var local = storage("localStorage");
  var session = storage("sessionStorage");
  var key = STORE + form.getAttribute("action");

  // The fields worth keeping: every named text field and box, the file aside.
  function values() {
    var v = {tags: []};
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.type === "file" || el.type === "hidden" || el.type === "submit") return;
      if (el.name === "tags") {
        if (el.checked) v.tags.push(el.value);
      } else if (el.type === "checkbox") {
        v[el.name] = el.checked;
      } else if (el.name !== "snippet") {
        v[el.name] = el.value;
      }
    });
    return v;
  }

  function apply(v) {
    Array.prototype.forEach.call(form.elements, function (el) {
      if (!el.name || el.type === "file" || el.type === "hidden" || el.type === "submit") return;
      if (el.name === "tags") {
        el.checked = v.tags.indexOf(el.value) >= 0;
      } else if (el.type === "checkbox") {
        if (el.name in v) el.checked = !!v[el.name];
      } else if (el.name in v) {
        el.value = v[el.name];
      }
    });
  }

  var initial = JSON.stringify(values());
  var submitting = false;

  function dirty() {
    return JSON.stringify(values()) !== initial;
  }

  // A save that reached the server and succeeded: the kept copy is done with.
  if (form.hasAttribute("data-saved") && local) {
    local.removeItem(key);
    if (session) {
      var pending = session.getItem(PENDING);
      if (pending) local.removeItem(pending);
      session.removeItem(PENDING);
    }
  }

  function keep() {
    if (!local) return;
    try {
      if (dirty()) {
        local.setItem(key, JSON.stringify({at: Date.now(), fields: values()}));
      } else {
        local.removeItem(key);
      }
    } catch (e) {
      // A full storage keeps nothing; the form itself still works.
    }
  }

  // Offers back a kept copy that differs from what the form shows.
  function offer() {
    if (!local) return;
    var kept;
    try {
      kept = JSON.parse(local.getItem(key) || "null");
    } catch (e) {
      kept = null;
    }
    if (!kept || !kept.fields || JSON.stringify(kept.fields) === initial) return;
    var box = document.createElement("div");
    box.className = "admin-notice autosave-offer";
    box.setAttribute("role", "status");
    var p = document.createElement("p");
    var when = new Date(kept.at);
    p.textContent = "Есть несохранённая версия этой статьи от " +
        when.toLocaleString("ru-RU", {day: "numeric", month: "long", hour: "2-digit",
                                       minute: "2-digit"}) + ".";
    var restore = document.createElement("button");
    restore.type = "button";
    restore.className = "button";
    restore.textContent = "Вернуть её";
    var drop = document.createElement("button");
    drop.type = "button";
    drop.className = "button button--quiet";
    drop.textContent = "Отбросить";
    restore.addEventListener("click", function () {
      apply(kept.fields);
      box.remove();
      refresh();
    });
    drop.addEventListener("click", function () {
      local.removeItem(key);
      box.remove();
    });
    var actions = document.createElement("div");
    actions.className = "autosave-offer__actions";
    actions.appendChild(restore);
    actions.appendChild(drop);
    box.appendChild(p);
    box.appendChild(actions);
    form.parentNode.insertBefore(box, form);
  }

  // The address follows the title while it is empty or still the title's.
  var title = form.querySelector("#title");
  var url = form.querySelector("#url");
  var follow = !!(title && url && (url.value === "" || url.value === slug(title.value)) &&
                  !form.hasAttribute("data-stored-url"));
  if (title && url) {
    title.addEventListener("input", function () {
      if (follow) url.value = slug(title.value);
    });
    url.addEventListener("input", function () {
      follow = url.value === "";
    });
  }

  // The word count under the text.
  var text = form.querySelector("#text");
  var count = null;
  if (text) {
    count = document.createElement("p");
    count.className = "field__hint field__count";
    count.id = "text-count";
    count.setAttribute("aria-live", "polite");
    var hint = document.getElementById("text-hint");
    (hint || text).insertAdjacentElement("afterend", count);
  }
  // Images in the text without a description are pointed out (the save
  // still goes).
  var altNotice = document.getElementById("text-alt-notice");
  function checkAlts() {
    if (!altNotice || !text) return;
    var bare = (text.value.match(/!\[(\s*|описание)\]\(/g) || []).length;
    altNotice.hidden = bare === 0;
    altNotice.textContent = bare ? "Изображений без описания: " + bare +
        ". Впишите в квадратные скобки, что на картинке, — это прочтут те, кто её не видит." : "";
  }
  function refresh() {
    if (count) count.textContent = wordsText(countWords(text.value));
    checkAlts();
    keep();
  }

  // The upload field: a Russian name for what is chosen, and the size
  // checked before anything is sent.
  var upload = form.querySelector("#upload");
  var uploadName = form.querySelector(".upload-name");
  function uploadError(message) {
    if (!upload) return;
    var id = "upload-error";
    var el = document.getElementById(id);
    if (!message) {
      if (el && el.hasAttribute("data-client")) el.remove();
      upload.removeAttribute("aria-invalid");
      return;
    }
    if (!el) {
      el = document.createElement("p");
      el.className = "field__error";
      el.id = id;
      el.setAttribute("role", "alert");
      upload.closest(".field").appendChild(el);
    }
    el.setAttribute("data-client", "");
    el.textContent = message;
    upload.setAttribute("aria-invalid", "true");
  }
  function fileTooLarge() {
    return !!(upload && upload.files && upload.files.length && upload.files[0].size > MAX_UPLOAD);
  }
  if (upload) {
    upload.addEventListener("change", function () {
      var f = upload.files && upload.files[0];
      if (uploadName) uploadName.textContent = f ? f.name : "Файл не выбран";
      uploadError(fileTooLarge() ? TOO_LARGE : "");
    });
  }

  form.addEventListener("submit", function (e) {
    var button = e.submitter;
    var action = button ? button.value : "save";
    if (action !== "preview" && fileTooLarge()) {
      e.preventDefault();
      uploadError(TOO_LARGE);
      upload.focus();
      return;
    }
    if (action === "preview") return;
    submitting = true;
    keep();
    if (action === "save" && session) session.setItem(PENDING, key);
  });

  window.addEventListener("beforeunload", function (e) {
    if (submitting || !dirty()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  // A page shown again from the back-forward cache may leave again.
  window.addEventListener("pageshow", function () {
    submitting = false;
  });

  form.addEventListener("input", refresh);
  form.addEventListener("change", refresh);

  // Images pasted or dropped into the text go up at once.
  var uploadURL = form.getAttribute("data-upload");
  function insertAtCursor(s) {
    var start = text.selectionStart, end = text.selectionEnd;
    text.setRangeText(s, start, end, "end");
    text.dispatchEvent(new Event("input", {bubbles: true}));
  }
  function sendImage(file) {
    if (file.size > MAX_UPLOAD) {
      uploadError(TOO_LARGE);
      return;
    }
    var body = new FormData();
    body.append("upload", file, file.name || "image");
    var marker = "![Загрузка…]()";
    insertAtCursor(marker);
    fetch(uploadURL, {method: "POST", body: body, credentials: "same-origin",
                      headers: {"Accept": "application/json"}})
        .then(function (r) { return r.json(); })
        .then(function (answer) {
          var at = text.value.indexOf(marker);
          var line = answer.url ? "![описание](" + answer.url + ")" : "";
          if (at >= 0) {
            text.setRangeText(line, at, at + marker.length, "end");
            text.dispatchEvent(new Event("input", {bubbles: true}));
          }
          uploadError(answer.error || "");
        })
        .catch(function () {
          var at = text.value.indexOf(marker);
          if (at >= 0) text.setRangeText("", at, at + marker.length, "end");
          uploadError("Изображение не загружено: нет связи с сервером");
        });
  }
  function images(list) {
    return Array.prototype.filter.call(list || [], function (f) {
      return /^image\//.test(f.type);
    });
  }
  if (text && uploadURL) {
    text.addEventListener("paste", function (e) {
      var files = images(e.clipboardData && e.clipboardData.files);
      if (!files.length) return;
      e.preventDefault();
      files.forEach(sendImage);
    });
    text.addEventListener("dragover", function (e) {
      if (e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, "Files") >= 0) {
        e.preventDefault();
      }
    });
    text.addEventListener("drop", function (e) {
      var files = images(e.dataTransfer && e.dataTransfer.files);
      if (!files.length) return;
      e.preventDefault();
      text.focus();
      files.forEach(sendImage);
    });
  }

  if (count) count.textContent = wordsText(countWords(text.value));
  checkAlts();
  offer();
})();
