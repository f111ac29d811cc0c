// The template language's lexer and parser.

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "platform/view/detail/tree.hpp"

namespace platform::view::detail {

// Turns template text into a list of parsed templates, the file's own first and then those it
// defines. The lexer yields tokens on demand, switching between plain text and the inside of an
// action; the parser looks one token ahead and descends recursively through lists, control
// structures, pipelines and operands. On the way it replaces variables by slot numbers and
// function names by the numbers in this table, to which a caller may add its own from
// kBuiltinCount up. A failure is stored once and passed up as false until Run returns it. In fast
// mode the parser also marks pipelines of simple shapes for the renderer.
FuncNames BuiltinNames() {
  return {{"and", kAnd},       {"or", kOr},       {"not", kNot},    {"len", kLen},
          {"index", kIndex},   {"eq", kEq},       {"ne", kNe},      {"lt", kLt},
          {"le", kLe},         {"gt", kGt},       {"ge", kGe},      {"print", kPrint},
          {"printf", kPrintf}, {"slice", kSlice}, {"embed", kEmbed}};
}

namespace {

// kEof is also the kind of a token whose lexing failed, so the parser has to look at its error
// flag before it takes kEof for the end of the text.
enum class Tok : std::uint8_t {
  kEof,
  kText,
  kLeft,   // "{{"
  kRight,  // "}}"
  kLParen,
  kRParen,
  kPipe,  // "|"
  kComma,
  kDeclare,  // ":="
  kAssign,   // "="
  kString,   // value already unquoted
  kNumber,
  kIdent,
  kField,  // ".Name" (text holds Name)
  kDot,
  kVar,  // "$name" or "$" (text holds the whole)
};

// The position is a byte offset into the whole template. The text is filled for plain text,
// strings, numbers, names, fields and variables, and stays empty for the rest. Whether white space
// came before decides if ".b" continues the operand before it or starts a new one.
struct Token {
  Tok kind = Tok::kEof;
  std::size_t pos = 0;
  std::string text;
  bool spaced = true;  // white space came before it (inside an action)
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in UTF-8 work without decoding. The cast is needed
// because char may be signed, and such bytes would then compare as negative.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Holds a byte offset; the line and the column are worked out only when the message is built.
struct ParseError {
  std::size_t pos;
  std::string msg;
};

// Keeps its whole state in plain members, so the parser can copy it, read ahead and put the copy
// back. It views the template text without owning it, so the text must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Next token, or a ParseError through `err` (kind kEof then).
  Token Next(ParseError*& err) {
    Token t;
    if (!in_action_) {
      LexText(t, err);
    } else {
      LexAction(t, err);
    }
    return t;
  }

  std::size_t pos() const { return pos_; }

 private:
  // The pointer given out leads into this lexer and is overwritten by its next failure, so the
  // parser copies the error at once.
  void Fail(std::size_t at, std::string msg, ParseError*& err) {
    error_ = ParseError{at, std::move(msg)};
    err = &error_;
  }

  // Loops because a stretch may yield no token: text can be trimmed away to nothing and comments
  // vanish. It leaves with a token, an error or the end of the text.
  void LexText(Token& t, ParseError*& err) {
    while (true) {
      std::size_t start = pos_;
      if (start >= s_.size()) {
        t.kind = Tok::kEof;
        t.pos = start;
        return;
      }
      std::size_t open = s_.find("{{", start);
      std::size_t text_end = open == std::string_view::npos ? s_.size() : open;
      bool trim_left = false;
      std::size_t after = 0;
      if (open != std::string_view::npos) {
        after = open + 2;
        // "{{- " trims the white space before it.
        if (after + 1 < s_.size() && s_[after] == '-' && IsSpace(s_[after + 1])) {
          // White space must follow the hyphen, so {{-3}} stays a negative number. The hyphen and
          // one space are skipped here, which lets a comment start right after them.
          trim_left = true;
          after += 2;
        }
      }
      std::string_view text = s_.substr(start, text_end - start);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // The flag was set by the closing marker before this text. It is cleared even if nothing was
      // trimmed, so it affects this one stretch and no later one.
      if (trim_next_) {
        std::size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text.remove_prefix(k);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        pos_ = s_.size();
        // The position is already at the end, so the next turn returns kEof.
        if (text.empty()) continue;
        t.kind = Tok::kText;
        t.pos = start;
        t.text = std::string(text);
        return;
      }
      // A comment: "{{/*" ... "*/}}" with optional trim markers.
      std::size_t k = after;
      if (s_.substr(k, 2) == "/*") {
        std::size_t close = s_.find("*/", k + 2);
        if (close == std::string_view::npos) {
          Fail(open, "unclosed comment", err);
          return;
        }
        // Only "}}" or exactly one space and "-}}" may follow the comment's end.
        std::size_t r = close + 2;
        bool trim_right = false;
        if (s_.substr(r, 4) == " -}}") {
          trim_right = true;
          r += 4;
        } else if (s_.substr(r, 2) == "}}") {
          r += 2;
        } else {
          Fail(close, "comment ends before closing delimiter", err);
          return;
        }
        // Moves past the comment before the text ahead of it is returned, so the comment is not
        // read again. The lexer stays in text mode, since the action has already closed.
        pos_ = r;
        trim_next_ = trim_right;
        if (!text.empty()) {
          t.kind = Tok::kText;
          t.pos = start;
          t.text = std::string(text);
          return;
        }
        continue;
      }
      pos_ = after;
      if (!text.empty()) {
        // Emit the text now and the delimiter on the next call.
        pending_left_ = true;
        left_pos_ = open;
        t.kind = Tok::kText;
        t.pos = start;
        t.text = std::string(text);
        in_action_ = true;
        return;
      }
      in_action_ = true;
      t.kind = Tok::kLeft;
      t.pos = open;
      return;
    }
  }

  void LexAction(Token& t, ParseError*& err) {
    if (pending_left_) {
      pending_left_ = false;
      t.kind = Tok::kLeft;
      t.pos = left_pos_;
      return;
    }
    bool spaced = false;
    while (pos_ < s_.size() && IsSpace(s_[pos_])) {
      ++pos_;
      spaced = true;
    }
    t.spaced = spaced;
    t.pos = pos_;
    if (pos_ >= s_.size()) {
      // Inside an action the end of the text is an error, not an ordinary kEof.
      Fail(pos_, "unclosed action", err);
      return;
    }
    std::string_view rest = s_.substr(pos_);
    // The closing marker needs white space before the hyphen. Without it the hyphen goes on to
    // LexOperand, which refuses it.
    if (spaced && rest.starts_with("-}}")) {
      pos_ += 3;
      in_action_ = false;
      trim_next_ = true;
      t.kind = Tok::kRight;
      return;
    }
    if (rest.starts_with("}}")) {
      pos_ += 2;
      in_action_ = false;
      t.kind = Tok::kRight;
      return;
    }
    if (!LexPunctuation(t, rest, err)) LexOperand(t, rest, err);
  }

  // A one-character token or ":=" at the start of `rest`; false when there
  // is none.
  bool LexPunctuation(Token& t, std::string_view rest, ParseError*& err) {
    switch (rest[0]) {
      case '(':
        t.kind = Tok::kLParen;
        break;
      case ')':
        t.kind = Tok::kRParen;
        break;
      case '|':
        t.kind = Tok::kPipe;
        break;
      case ',':
        t.kind = Tok::kComma;
        break;
      case '=':
        t.kind = Tok::kAssign;
        break;
      case ':':
        if (!rest.starts_with(":=")) {
          // Returns true in spite of the error: false would send the same character to LexOperand,
          // which would replace the message.
          Fail(pos_, "expected :=", err);
          return true;
        }
        // Steps over the colon; the shared step after the switch takes the equals sign.
        ++pos_;
        t.kind = Tok::kDeclare;
        break;
      default:
        return false;
    }
    ++pos_;
    return true;
  }

  // A string, a variable, a field, a number or a name at the start of
  // `rest`.
  void LexOperand(Token& t, std::string_view rest, ParseError*& err) {
    const char c = rest[0];
    switch (c) {
      case '"':
        LexQuoted(t, err);
        return;
      case '`': {
        // A raw string has no escapes and may run over several lines; it ends at the next
        // backquote.
        std::size_t close = s_.find('`', pos_ + 1);
        if (close == std::string_view::npos) {
          Fail(pos_, "unterminated raw quoted string", err);
          return;
        }
        t.kind = Tok::kString;
        t.text = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return;
      }
      case '$': {
        std::size_t k = pos_ + 1;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        // A lone "$" gives a token too. It is the name under which BeginTemplate enters the root
        // data.
        t.kind = Tok::kVar;
        t.text = std::string(s_.substr(pos_, k - pos_));
        pos_ = k;
        return;
      }
      case '.': {
        if (rest.size() > 1 && IsDigit(rest[1])) break;  // a number like .5
        std::size_t k = pos_ + 1;
        while (k < s_.size() && IsAlnum(s_[k])) ++k;
        if (k == pos_ + 1) {
          t.kind = Tok::kDot;
        } else {
          t.kind = Tok::kField;
          t.text = std::string(s_.substr(pos_ + 1, k - pos_ - 1));
        }
        pos_ = k;
        return;
      }
      default:
        break;
    }
    // A dot gets this far only with a digit after it, since the switch handled the others. A sign
    // needs a digit or a dot next to it.
    if (IsDigit(c) || c == '.' ||
        ((c == '-' || c == '+') && rest.size() > 1 && (IsDigit(rest[1]) || rest[1] == '.'))) {
      std::size_t k = pos_ + 1;
      // Takes letters as well as digits, so "1x" becomes one token and ParseNumber can name it
      // whole in its error. A sign is taken only after an "e", which keeps "1e+5" together.
      while (k < s_.size() &&
             (IsAlnum(s_[k]) || s_[k] == '.' ||
              ((s_[k] == '-' || s_[k] == '+') && (s_[k - 1] == 'e' || s_[k - 1] == 'E')))) {
        ++k;
      }
      t.kind = Tok::kNumber;
      t.text = std::string(s_.substr(pos_, k - pos_));
      pos_ = k;
      return;
    }
    if (IsAlpha(c)) {
      std::size_t k = pos_ + 1;
      while (k < s_.size() && IsAlnum(s_[k])) ++k;
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(pos_, k - pos_));
      pos_ = k;
      return;
    }
    // Bytes from 0x80 up were taken as letters above, so the character quoted here is plain ASCII
    // and never a part of a longer one.
    Fail(pos_, fmt::format("unexpected character {:?} in action", std::string(1, c)), err);
  }

  // Scans with its own index and leaves pos_ at the opening quote until the string is complete, so
  // an unterminated string is reported where it starts.
  void LexQuoted(Token& t, ParseError*& err) {
    std::size_t k = pos_ + 1;
    std::string v;
    while (true) {
      if (k >= s_.size() || s_[k] == '\n') {
        Fail(pos_, "unterminated quoted string", err);
        return;
      }
      char c = s_[k];
      if (c == '"') break;
      if (c != '\\') {
        v.push_back(c);
        ++k;
        continue;
      }
      if (k + 1 >= s_.size()) {
        Fail(pos_, "unterminated quoted string", err);
        return;
      }
      char e = s_[k + 1];
      k += 2;
      switch (e) {
        case 'n':
          v.push_back('\n');
          break;
        case 't':
          v.push_back('\t');
          break;
        case 'r':
          v.push_back('\r');
          break;
        case '\\':
          v.push_back('\\');
          break;
        case '"':
          v.push_back('"');
          break;
        case '\'':
          v.push_back('\'');
          break;
        case '0':
          v.push_back('\0');
          break;
        case 'x':
        case 'u': {
          std::size_t len = e == 'x' ? 2 : 4;
          unsigned code = 0;
          if (k + len > s_.size()) {
            Fail(k, "bad escape in quoted string", err);
            return;
          }
          auto r = std::from_chars(s_.data() + k, s_.data() + k + len, code, 16);
          // Exactly two or four hex digits are required. The conversion stops at the first other
          // character, so "\x4g" ends short of the expected place and is refused.
          if (r.ptr != s_.data() + k + len) {
            Fail(k, "bad escape in quoted string", err);
            return;
          }
          k += len;
          if (e == 'x' || code < 0x80) {
            v.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            v.push_back(static_cast<char>(0xC0 | (code >> 6)));
            v.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            v.push_back(static_cast<char>(0xE0 | (code >> 12)));
            v.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            v.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          Fail(k - 2, "unknown escape in quoted string", err);
          return;
      }
    }
    t.kind = Tok::kString;
    t.text = std::move(v);
    pos_ = k + 1;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool in_action_ = false;
  bool trim_next_ = false;
  bool pending_left_ = false;
  std::size_t left_pos_ = 0;
  ParseError error_;
};

// Recursive descent with one token of lookahead. Parsing methods return false on failure with
// error_ set, and their callers return at once, so the state left behind by a failure is not used
// again. One object parses one file, since Run moves the results out.
class Parser {
 public:
  Parser(std::string_view text, std::string_view name, std::string_view file,
         const FuncNames& funcs, CompileMode mode)
      : text_(text),
        name_(name),
        file_(file),
        funcs_(funcs),
        fast_(mode == CompileMode::kFast),
        lex_(text) {}

  Result<std::vector<Parsed>> Run() {
    Parsed main;
    main.name = std::string(name_);
    main.file = std::string(file_);
    BeginTemplate();
    Tok end;
    std::string end_word;
    // At the top level the list ends only at the end of the text, because a stray {{end}} or
    // {{else}} is an error there. The two end values are therefore not looked at.
    if (!ParseList(main.body, /*top=*/true, end, end_word)) return Fail(error_);
    main.nvars = nvars_;
    main.is_file = true;
    main.last_line = LineOf(text_.size());
    // Defined templates were appended as their bodies finished; the file's own goes in front of
    // them. Names are not compared, so two definitions of one name both stay in the list.
    out_.insert(out_.begin(), std::move(main));
    return std::move(out_);
  }

 private:
  // --- tokens ---
  Token& Peek() {
    if (!has_peek_) {
      ParseError* err = nullptr;
      peek_ = lex_.Next(err);
      if (err) {
        // A lexer failure is turned into a token of kind kEof with a flag that stays set. Error()
        // then prefers the stored message over the one its caller gives.
        lex_failed_ = *err;
        peek_.kind = Tok::kEof;
        peek_.pos = err->pos;
        lex_error_ = true;
      }
      has_peek_ = true;
    }
    return peek_;
  }
  // Moves the token out, so a reference from an earlier Peek() must not be read for its text after
  // this call.
  Token Take() {
    Peek();
    has_peek_ = false;
    return std::move(peek_);
  }

  // Counts from the start of the text on each call. A position on a line break belongs to the line
  // it ends.
  int LineOf(std::size_t pos) const {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }
  int ColOf(std::size_t pos) const {
    std::size_t start = pos;
    while (start > 0 && text_[start - 1] != '\n') --start;
    int col = 1;
    for (std::size_t i = start; i < pos && i < text_.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing, so "é" moves the
      // column by one although it takes two bytes.
      col += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    }
    return col;
  }

  // Returns false so that a caller can report and leave in one statement. Callers that know the
  // lexer failed pass an empty message, which is replaced here.
  bool Error(std::size_t pos, std::string_view msg) {
    if (lex_error_) {
      pos = lex_failed_.pos;
      msg = lex_failed_.msg;
    }
    error_ =
        platform::Error(fmt::format("template: {}:{}:{}: {}", file_, LineOf(pos), ColOf(pos), msg));
    return false;
  }
  bool Unexpected(const Token& t, std::string_view where) {
    if (lex_error_) return Error(t.pos, "");
    if (t.kind == Tok::kEof) return Error(t.pos, fmt::format("unexpected EOF in {}", where));
    std::string what;
    switch (t.kind) {
      case Tok::kRight:
        what = "\"}}\"";
        break;
      case Tok::kLParen:
        what = "\"(\"";
        break;
      case Tok::kRParen:
        what = "\")\"";
        break;
      case Tok::kPipe:
        what = "\"|\"";
        break;
      case Tok::kComma:
        what = "\",\"";
        break;
      case Tok::kDeclare:
        what = "\":=\"";
        break;
      case Tok::kAssign:
        what = "\"=\"";
        break;
      case Tok::kLeft:
        what = "\"{{\"";
        break;
      default:
        what = fmt::format("{:?}", t.text);
        break;
    }
    return Error(t.pos, fmt::format("unexpected {} in {}", what, where));
  }

  // --- variables ---
  void BeginTemplate() {
    scopes_.clear();
    scopes_.push_back({{"$", 0}});
    // Slot 0 is taken by "$", so the first declared variable gets slot 1.
    nvars_ = 1;
  }
  // Slots are not given back when a scope closes, so two branches never share one, and nvars_ at
  // the end is the number of slots the template needs.
  int Declare(const std::string& name) {
    int slot = nvars_++;
    scopes_.back().emplace_back(name, slot);
    return slot;
  }
  // Goes from the innermost scope outwards and from the latest name back, so a variable declared
  // again hides the earlier one until its scope closes.
  int Lookup(const std::string& name) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
      for (auto v = s->rbegin(); v != s->rend(); ++v) {
        if (v->first == name) return v->second;
      }
    }
    return -1;
  }

  // --- structure ---

  // Parses nodes until EOF (top level) or "{{end}}"/"{{else ...". `end` gets
  // the token that stopped it; for else, `end_word` is "else" and the else's
  // own keyword (if/with) is left unread.
  bool ParseList(std::vector<Node>& out, bool top, Tok& end, std::string& end_word) {
    while (true) {
      Token& t = Peek();
      if (lex_error_) return Error(t.pos, "");
      if (t.kind == Tok::kEof) {
        if (!top) return Unexpected(t, "input");
        end = Tok::kEof;
        return true;
      }
      if (t.kind == Tok::kText) {
        Token tt = Take();
        Node n;
        n.kind = NodeKind::kText;
        n.line = LineOf(tt.pos);
        n.text = std::move(tt.text);
        out.push_back(std::move(n));
        continue;
      }
      if (t.kind != Tok::kLeft) return Unexpected(t, "input");
      Token left = Take();
      Token& k = Peek();
      if (k.kind == Tok::kIdent) {
        // A copy, because Take() below moves the token that k refers to.
        const std::string w = k.text;
        if (w == "end" || w == "else") {
          Token kw = Take();
          // Doubled braces print as single ones in a format string, so the result reads {{end}} or
          // {{else}}.
          if (top) return Error(kw.pos, fmt::format("unexpected {{{{{}}}}}", w));
          end_word = w;
          end = Tok::kIdent;
          if (w == "end") {
            if (Peek().kind != Tok::kRight) return Unexpected(Peek(), "end");
            Take();
          }
          return true;
        }
        if (w == "if" || w == "range" || w == "with") {
          Take();
          Node n;
          if (!ParseControl(w, left.pos, n)) return false;
          out.push_back(std::move(n));
          continue;
        }
        if (w == "define") {
          Token kw = Take();
          if (!top || nested_define_) return Error(kw.pos, "define not at top level");
          if (!ParseDefine(kw.pos, nullptr)) return false;
          continue;
        }
        if (w == "block") {
          // Unlike a define, a block may stand inside control structures and other bodies. Its
          // body becomes a template of its own, and a call to it stays in this place.
          Token kw = Take();
          Node call;
          if (!ParseDefine(kw.pos, &call)) return false;
          out.push_back(std::move(call));
          continue;
        }
        if (w == "template") {
          Token kw = Take();
          Node n;
          n.kind = NodeKind::kTemplate;
          n.line = LineOf(kw.pos);
          Token nm = Take();
          // The name has to be a string literal; an expression cannot choose the template.
          if (nm.kind != Tok::kString) return Unexpected(nm, "template clause");
          n.text = std::move(nm.text);
          // Without an argument the node's pipe stays null, and the called template runs with
          // nothing as its dot.
          if (Peek().kind != Tok::kRight) {
            auto p = std::make_shared<Pipe>();
            if (!ParsePipe(*p, false, Tok::kRight, "template clause")) return false;
            n.pipe = std::move(p);
          } else {
            Take();
          }
          out.push_back(std::move(n));
          continue;
        }
      }
      Node n;
      n.kind = NodeKind::kAction;
      n.line = LineOf(left.pos);
      auto p = std::make_shared<Pipe>();
      if (!ParsePipe(*p, true, Tok::kRight, "command")) return false;
      n.pipe = std::move(p);
      out.push_back(std::move(n));
    }
  }

  // "define"/"block" after the keyword: a name, (block: a pipeline), "}}",
  // the body up to {{end}}.
  bool ParseDefine(std::size_t kwpos, Node* call) {
    // A null `call` means a define; otherwise it is the node of a block, filled in here so that
    // the block also calls the template it defines.
    Token nm = Take();
    if (nm.kind != Tok::kString) {
      return Unexpected(nm, call ? "block clause" : "define clause");
    }
    std::shared_ptr<Pipe> pipe;
    if (call) {
      call->kind = NodeKind::kTemplate;
      call->line = LineOf(kwpos);
      call->text = nm.text;
      // The argument is parsed before the variables are set aside, so it can use those of the
      // surrounding template, while the body cannot.
      if (Peek().kind != Tok::kRight) {
        pipe = std::make_shared<Pipe>();
        if (!ParsePipe(*pipe, false, Tok::kRight, "block clause")) return false;
        call->pipe = pipe;
      } else {
        Take();
      }
    } else if (Token r = Take(); r.kind != Tok::kRight) {
      return Unexpected(r, "define clause");
    }
    // The body is a template of its own, with its own variables.
    auto saved_scopes = std::move(scopes_);
    int saved_n = nvars_;
    BeginTemplate();
    bool saved_nested = nested_define_;
    nested_define_ = true;
    Parsed d;
    d.name = nm.text;
    d.file = std::string(file_);
    Tok end;
    std::string word;
    bool ok = ParseList(d.body, false, end, word);
    // The saved state is put back before the result is looked at, and the depth counter is left
    // alone, so nesting goes on counting from the surrounding structures.
    nested_define_ = saved_nested;
    if (ok && word != "end") ok = Error(lex_.pos(), "unexpected {{else}} in define");
    d.nvars = nvars_;
    d.last_line = LineOf(lex_.pos());
    scopes_ = std::move(saved_scopes);
    nvars_ = saved_n;
    if (!ok) return false;
    // Added once the body is complete, so a block inside this body comes before it in the list.
    out_.push_back(std::move(d));
    return true;
  }

  // Nesting of parentheses and control structures is bounded, so that no
  // file can run the parser (or the renderer after it) out of stack.
  static constexpr int kMaxNesting = 500;
  // Counts a level for as long as the object lives, so the early returns in between lower the
  // count too.
  struct Nest {
    explicit Nest(int& d) : d_(d) { ++d_; }
    ~Nest() { --d_; }
    int& d_;
  };

  // if/range/with after the keyword.
  bool ParseControl(const std::string& word, std::size_t pos, Node& n) {
    // Links of an "else if" chain are nested calls of this method, so a chain counts one level per
    // link, in the same counter as parentheses.
    Nest nest(depth_);
    if (depth_ > kMaxNesting) return Error(pos, "nesting too deep");
    n.kind = word == "if" ? NodeKind::kIf : word == "range" ? NodeKind::kRange : NodeKind::kWith;
    n.line = LineOf(pos);
    // This scope holds the variables of the pipeline, which both branches can see. Each branch
    // then gets a scope of its own, so what one declares is unknown to the other and after
    // {{end}}.
    scopes_.emplace_back();
    auto p = std::make_shared<Pipe>();
    if (!ParsePipe(*p, true, Tok::kRight, word, n.kind == NodeKind::kRange)) return false;
    if (p->assign && n.kind == NodeKind::kRange) {
      // "range $x = ..." is not a thing; the declaration form is.
      return Error(pos, "range can only declare variables");
    }
    n.pipe = std::move(p);
    Tok end;
    std::string w;
    scopes_.emplace_back();
    bool ok = ParseList(n.body, false, end, w);
    scopes_.pop_back();
    if (!ok) return false;
    if (w == "else") {
      Token& k = Peek();
      if (k.kind == Tok::kIdent && (k.text == "if" || k.text == "with") &&
          n.kind != NodeKind::kRange) {
        // "else if" / "else with": a nested control that shares our {{end}}.
        Token kw = Take();
        Node inner;
        // The inner call reads up to the shared {{end}} and consumes it, so this level must not
        // look for another.
        if (!ParseControl(kw.text, kw.pos, inner)) return false;
        n.alt.push_back(std::move(inner));
      } else {
        if (Peek().kind != Tok::kRight) return Unexpected(Peek(), "else");
        Take();
        scopes_.emplace_back();
        ok = ParseList(n.alt, false, end, w);
        scopes_.pop_back();
        if (!ok) return false;
        // A second {{else}} also stops the list, so the word has to be checked.
        if (w != "end") return Error(lex_.pos(), "expected end; found {{else}}");
      }
    }
    scopes_.pop_back();
    return true;
  }

  // A pipeline up to `close` (consumed). With `decl`, it may start with
  // "$x :=" / "$x =" (and, for range, "$i, $v :=").
  bool ParsePipe(Pipe& p, bool decl, Tok close, std::string_view where, bool range = false) {
    p.line = LineOf(Peek().pos);
    if (decl && Peek().kind == Tok::kVar) {
      // Look ahead: a variable followed by := or = or ",".
      Lexer saved_lex = lex_;
      // Copies of the lexer and of the waiting token are enough to go back, for a pipeline such as
      // {{$x.a}} or {{$x | f}} that only starts with a variable.
      Token saved_peek = peek_;
      bool saved_has = has_peek_;
      Token v1 = Take();
      Token& op = Peek();
      if (op.kind == Tok::kDeclare || op.kind == Tok::kAssign ||
          (range && op.kind == Tok::kComma)) {
        std::vector<std::string> names{v1.text};
        if (op.kind == Tok::kComma) {
          Take();
          Token v2 = Take();
          if (v2.kind != Tok::kVar) return Unexpected(v2, "range declaration");
          names.push_back(v2.text);
          if (Peek().kind != Tok::kDeclare) return Unexpected(Peek(), "range declaration");
        }
        Token o = Take();
        if (o.kind == Tok::kAssign) {
          p.assign = true;
          for (auto& nm : names) {
            // An assignment reuses the slot of an existing variable, so in {{$x := 1}}{{if
            // true}}{{$x = 2}}{{end}} the outer $x changes. Unlike a declaration, it fails if the
            // name is unknown.
            int slot = Lookup(nm);
            if (slot < 0) return Error(v1.pos, fmt::format("undefined variable \"{}\"", nm));
            p.decl.push_back(slot);
          }
        } else {
          decl_pending_ = names;
        }
      } else {
        lex_ = saved_lex;
        peek_ = saved_peek;
        has_peek_ = saved_has;
      }
    }
    // Taken out of the member before any operand is parsed: a parenthesis leads back into this
    // method, and the inner call would otherwise declare the names as its own.
    auto pending = std::move(decl_pending_);
    decl_pending_.clear();
    while (true) {
      Cmd cmd;
      if (!ParseCmd(cmd, p, where)) return false;
      p.cmds.push_back(std::move(cmd));
      Token t = Take();
      if (t.kind == close) break;
      if (t.kind == Tok::kPipe) continue;
      return Unexpected(t, where);
    }
    // Declared variables come into scope after their pipeline.
    for (auto& nm : pending) p.decl.push_back(Declare(nm));
    if (!fast_) return true;  // the general evaluator only
    // One operand that needs no call: {{.s}} qualifies, {{len .s}} and {{.s | len}} do not.
    p.simple = p.cmds.size() == 1 && p.cmds[0].args.size() == 1 &&
               p.cmds[0].args[0].kind != Arg::Kind::kFunc &&
               p.cmds[0].args[0].kind != Arg::Kind::kPipe;
    // The form "not X" with X needing no call, as in {{if not .no}}.
    p.negated = p.cmds.size() == 1 && p.cmds[0].args.size() == 2 &&
                p.cmds[0].args[0].kind == Arg::Kind::kFunc && p.cmds[0].args[0].func == kNot &&
                p.cmds[0].args[0].fields.empty() && p.cmds[0].args[1].kind != Arg::Kind::kFunc &&
                p.cmds[0].args[1].kind != Arg::Kind::kPipe;
    // The pointer leads into this pipe's own commands, so it is set after the last one was added,
    // and they must not be changed later.
    if (p.simple) p.operand = &p.cmds[0].args[0];
    if (p.negated) p.operand = &p.cmds[0].args[1];
    // An added function with few enough arguments, in a single command. An unknown name has the
    // number -1 and so fails the comparison with kBuiltinCount. Reading args[0] is allowed because
    // ParseCmd refuses an empty command.
    p.direct_call = p.cmds.size() == 1 && p.cmds[0].args[0].kind == Arg::Kind::kFunc &&
                    p.cmds[0].args[0].func >= kBuiltinCount && p.cmds[0].args[0].fields.empty() &&
                    p.cmds[0].args.size() - 1 <= Pipe::kMaxDirectArgs;
    for (std::size_t i = 1; p.direct_call && i < p.cmds[0].args.size(); ++i) {
      const Arg& a = p.cmds[0].args[i];
      // One argument that needs a call of another kind, such as (index .l 0), rules the direct
      // form out.
      p.direct_call = Plain(a) || a.len_of;
    }
    return true;
  }

  // An operand the renderer reads without calling anything.
  static bool Plain(const Arg& a) {
    return a.kind != Arg::Kind::kFunc && a.kind != Arg::Kind::kPipe;
  }

  // `(len X)` with X plain and nothing after the parenthesis.
  static const Arg* LenOf(const Arg& a) {
    // A field after the parenthesis would be read from the result of len, so that form is left to
    // the general evaluation.
    if (a.kind != Arg::Kind::kPipe || !a.fields.empty()) return nullptr;
    const Pipe& p = *a.pipe;
    if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 2) return nullptr;
    const Arg& fn = p.cmds[0].args[0];
    if (fn.kind != Arg::Kind::kFunc || fn.func != kLen || !fn.fields.empty()) return nullptr;
    return Plain(p.cmds[0].args[1]) ? &p.cmds[0].args[1] : nullptr;
  }

  bool ParseCmd(Cmd& cmd, Pipe& p, std::string_view where) {
    while (true) {
      Token& t = Peek();
      // These tokens end the command but are left for ParsePipe, which decides whether the
      // pipeline closes, goes on or is in error.
      if (t.kind == Tok::kRight || t.kind == Tok::kRParen || t.kind == Tok::kPipe ||
          t.kind == Tok::kEof) {
        if (cmd.args.empty()) {
          if (lex_error_) return Error(t.pos, "");
          return Error(t.pos, fmt::format("missing value for {}", where));
        }
        return true;
      }
      // Operands need white space between them, so {{1"a"}} is refused. An opening parenthesis may
      // follow directly, as in {{len(index .l 0)}}.
      if (!cmd.args.empty() && !t.spaced && t.kind != Tok::kLParen) {
        return Unexpected(t, "operand");
      }
      Arg a;
      if (!ParseOperand(a, p, where)) return false;
      cmd.args.push_back(std::move(a));
    }
  }

  bool ParseOperand(Arg& a, Pipe& p, std::string_view where) {
    Token t = Take();
    switch (t.kind) {
      case Tok::kDot:
        a.kind = Arg::Kind::kDot;
        break;
      case Tok::kField:
        // A field is dot with one name to follow. The loop below adds the rest, so .nest.inner.v
        // becomes dot with three fields.
        a.kind = Arg::Kind::kDot;
        a.fields.push_back(std::move(t.text));
        break;
      case Tok::kVar: {
        int slot = Lookup(t.text);
        if (slot < 0) return Error(t.pos, fmt::format("undefined variable \"{}\"", t.text));
        a.kind = Arg::Kind::kVar;
        a.slot = slot;
        a.name = std::move(t.text);
        break;
      }
      case Tok::kString:
        a.kind = Arg::Kind::kConst;
        a.constant = Value(std::move(t.text));
        break;
      case Tok::kNumber:
        if (!ParseNumber(t, a.constant)) return false;
        a.kind = Arg::Kind::kConst;
        break;
      case Tok::kIdent:
        if (t.text == "true" || t.text == "false") {
          a.kind = Arg::Kind::kConst;
          a.constant = Value(t.text == "true");
        } else if (t.text == "nil") {
          // The constant keeps its default value, which stands for nil.
          a.kind = Arg::Kind::kConst;
        } else if (t.text == "if" || t.text == "else" || t.text == "end" || t.text == "range" ||
                   t.text == "with" || t.text == "define" || t.text == "template" ||
                   t.text == "block") {
          return Unexpected(t, where);
        } else {
          a.kind = Arg::Kind::kFunc;
          auto it = funcs_.find(t.text);
          // An unknown function is not a parse error. It gets -1 and keeps its name, so the
          // renderer can report it if the step is reached.
          a.func = it == funcs_.end() ? -1 : it->second;
          if (a.func == kEmbed) p.uses_embed = true;
          a.name = std::move(t.text);
        }
        break;
      case Tok::kLParen: {
        Nest nest(depth_);
        if (depth_ > kMaxNesting) return Error(t.pos, "nesting too deep");
        a.kind = Arg::Kind::kPipe;
        a.pipe = std::make_unique<Pipe>();
        if (!ParsePipe(*a.pipe, false, Tok::kRParen, "parenthesized pipeline")) return false;
        // Passed up from the inner pipeline, so the outermost pipe knows of an embed at any depth
        // of parentheses.
        if (a.pipe->uses_embed) p.uses_embed = true;
        break;
      }
      default:
        return Unexpected(t, where);
    }
    // A chain of fields written right after the operand.
    while (Peek().kind == Tok::kField && !Peek().spaced) {
      // A constant or a function name takes no fields: {{"a".b}} is refused, while a result in
      // parentheses may be followed by them.
      if (a.kind == Arg::Kind::kConst || a.kind == Arg::Kind::kFunc) {
        return Unexpected(Peek(), "operand");
      }
      a.fields.push_back(Take().text);
    }
    if (!fast_) return true;  // fields read by name, (len X) evaluated as any pipeline
    // One cache per field of the chain, made after the chain is complete because the array does
    // not grow.
    if (!a.fields.empty()) a.caches = std::make_unique<FieldCache[]>(a.fields.size());
    // The pointer leads into the inner pipe, which lives on the heap, so it stays valid when this
    // operand is moved into its command.
    a.len_of = LenOf(a);
    return true;
  }

  bool ParseNumber(const Token& t, Value& out) {
    std::string_view s = t.text;
    bool neg = false;
    std::string_view body = s;
    // The sign is taken off first, since from_chars accepts no plus and the integer is read as an
    // unsigned magnitude.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    // The prefix is tested as well because "e" is also a hex digit: 0x1e is the integer 30, not a
    // number with an exponent.
    if (body.find_first_of(".eE") == std::string_view::npos || body.starts_with("0x") ||
        body.starts_with("0X")) {
      int base = 10;
      if (body.starts_with("0x") || body.starts_with("0X")) {
        base = 16;
        body.remove_prefix(2);
      }
      std::uint64_t u = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
      // The whole token must be used up. A negative number may be larger by one, so that
      // -9223372036854775808 is accepted while the same digits without the sign are not.
      if (r.ec != std::errc() || r.ptr != body.data() + body.size() || body.empty() ||
          u > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
        return Error(t.pos, fmt::format("bad number syntax: {:?}", t.text));
      }
      // The subtraction is done unsigned, where it wraps instead of overflowing: for 3 it gives
      // 2^64 - 3, which converts to -3. This also covers the smallest integer.
      out = Value(static_cast<long long>(neg ? 0 - u : u));
      return true;
    }
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // Refuses leftovers, as in "1.5.2", and values out of range, as in "1e999".
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return Error(t.pos, fmt::format("bad number syntax: {:?}", t.text));
    }
    out = Value(neg ? -d : d);
    return true;
  }

  // Views and a reference into the caller's data, which must stay alive until Run has returned.
  std::string_view text_, name_, file_;
  const FuncNames& funcs_;
  // Off for the general mode, where the shape marks, field caches and len shortcuts are left
  // unset.
  bool fast_;
  Lexer lex_;
  Token peek_;
  bool has_peek_ = false;
  bool lex_error_ = false;
  ParseError lex_failed_;
  platform::Error error_;
  // A stack of scopes with the innermost at the back; each maps names to slots in the order they
  // were declared.
  std::vector<std::vector<std::pair<std::string, int>>> scopes_;
  // Carries the names from the start of ParsePipe to the point where they are taken into a local;
  // empty at other times.
  std::vector<std::string> decl_pending_;
  int nvars_ = 1;
  int depth_ = 0;
  bool nested_define_ = false;
  std::vector<Parsed> out_;
};

}  // namespace

// Makes a new parser for each call, so calls share no parsing state.
Result<std::vector<Parsed>> ParseFile(std::string_view text, std::string_view name,
                                      std::string_view file, const FuncNames& funcs,
                                      CompileMode mode) {
  Parser p(text, name, file, funcs, mode);
  return p.Run();
}

}  // namespace platform::view::detail
