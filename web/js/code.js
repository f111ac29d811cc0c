// Highlights the code blocks with a language on an article page. Loaded,
// with highlight.js, only by pages that carry such a block.
document.addEventListener("DOMContentLoaded", function () {
  if (!window.hljs) return;
  document.querySelectorAll('pre code[class*="language-"]').forEach(function (el) {
    // Debian's highlight.js is of the 9 line, which calls it highlightBlock.
    if (window.hljs.highlightElement) window.hljs.highlightElement(el);
    else window.hljs.highlightBlock(el);
  });
});
