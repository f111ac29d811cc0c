// Highlights the code blocks with a language on an article page. Loaded,
// with highlight.js, only by pages that carry such a block.
document.addEventListener("DOMContentLoaded", function () {
  if (!window.hljs) return;
  document.querySelectorAll('pre code[class*="language-"]').forEach(function (el) {
    window.hljs.highlightElement(el);
  });
});
