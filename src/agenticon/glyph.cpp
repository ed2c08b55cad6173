#include "agenticon/glyph.h"

#include <expat.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "base/strings.h"

namespace kesh::agenticon {

namespace {

// What one pass of the reader saw, for Validate and Path alike.
struct Reading {
  // Validate's state.
  bool validate = false;
  std::string refusal;
  int svgs = 0;
  bool view_box = false;
  int paths = 0;
  bool path_data = false;
  std::set<std::string> fills;
  // Path's state.
  std::string d;
  std::string box;
  // The reader's own.
  int depth = 0;
  bool started = false;
  XML_Parser parser = nullptr;
};

std::string_view LocalName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void Refuse(Reading& r, std::string sentence) {
  r.refusal = std::move(sentence);
  XML_StopParser(r.parser, XML_FALSE);
}

bool IsDrawingElement(std::string_view n) {
  static constexpr std::string_view kDrawing[] = {"use",    "line",    "rect",    "text",
                                                  "circle", "ellipse", "polygon", "polyline"};
  for (std::string_view d : kDrawing) {
    if (n == d) return true;
  }
  return false;
}

bool IsAllowed(std::string_view n) {
  return n == "svg" || n == "path" || n == "g" || n == "title" || n == "desc";
}

// Validate's rules for one start element; false once refused.
bool CheckElement(Reading& r, const std::string& name, const XML_Char** atts) {
  if (!r.started) {
    if (name != "svg") {
      Refuse(r, "the document's root element is <" + name + ">, not <svg>");
      return false;
    }
  } else if (name == "svg") {
    Refuse(r, "more than one <svg> element — output exactly one");
    return false;
  }
  if (!IsAllowed(name)) {
    if (IsDrawingElement(name)) {
      Refuse(r, "the SVG draws with <" + name + "> — the contract is exactly one <path> and nothing else drawn");
    } else if (name == "image") {
      Refuse(r, "the SVG contains an <image> element — a glyph is a drawn path, never a raster");
    } else if (name == "script") {
      Refuse(r, "the SVG contains a <script> element — scripts are never accepted");
    } else {
      Refuse(r, "the SVG contains a <" + name + "> element the glyph contract does not allow");
    }
    return false;
  }
  for (int i = 0; atts[i] != nullptr; i += 2) {
    const std::string_view written = LocalName(atts[i]);
    const std::string attr = ToLower(written);
    const std::string_view value = atts[i + 1];
    if (name == "svg" && attr == "viewbox" && !TrimSpace(value).empty()) {
      r.view_box = true;
      continue;
    }
    if (attr == "style") {
      Refuse(r, "the SVG uses a style attribute — say the one color as a fill attribute instead");
      return false;
    }
    if (attr == "href") {
      Refuse(r, "the SVG references something by href — a glyph is self-contained");
      return false;
    }
    if (attr.size() >= 2 && HasPrefix(attr, "on")) {
      Refuse(r, "the SVG carries an event handler attribute (" + std::string(written) +
                    ") — scripts are never accepted");
      return false;
    }
    if (attr == "fill") {
      const std::string fill = ToLower(TrimSpace(value));
      if (fill.empty() || fill == "none") continue;
      if (HasPrefix(fill, "url(")) {
        Refuse(r, "the fill references a paint server (url(…)) — one flat color only");
        return false;
      }
      r.fills.insert(fill);
    }
  }
  if (name == "path") {
    ++r.paths;
    for (int i = 0; atts[i] != nullptr; i += 2) {
      if (ToLower(LocalName(atts[i])) == "d" && !TrimSpace(atts[i + 1]).empty()) r.path_data = true;
    }
  }
  return true;
}

// Path's gathering for one start element: the last viewBox of any svg, the
// last d of any path.
void TakeElement(Reading& r, const std::string& name, const XML_Char** atts) {
  if (name == "svg") {
    for (int i = 0; atts[i] != nullptr; i += 2) {
      if (EqualFold(atts[i], "viewBox")) r.box = std::string(TrimSpace(atts[i + 1]));
    }
  } else if (name == "path") {
    ++r.paths;
    for (int i = 0; atts[i] != nullptr; i += 2) {
      if (EqualFold(atts[i], "d")) r.d = std::string(TrimSpace(atts[i + 1]));
    }
  }
}

void XMLCALL OnStart(void* data, const XML_Char* raw, const XML_Char** atts) {
  Reading& r = *static_cast<Reading*>(data);
  const std::string name = ToLower(LocalName(raw));
  if (r.validate) {
    if (!CheckElement(r, name, atts)) return;
  } else {
    TakeElement(r, name, atts);
  }
  if (name == "svg") ++r.svgs;
  r.started = true;
  ++r.depth;
}

void XMLCALL OnEnd(void* data, const XML_Char*) { --static_cast<Reading*>(data)->depth; }

// Refuses every external entity: a glyph never fetches anything.
int XMLCALL NoExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

// Reads the whole text; the reader's error text, or empty when it read to
// the end (or a rule stopped it). "No element found" with nothing opened is
// the normal end of a text without elements.
std::string Read(Reading& r, std::string_view text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return "out of memory";
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(p, NoExternalEntity);
  std::string err;
  // XML_Parse takes an int length; a glyph is far smaller, so a longer text
  // is fed in pieces.
  constexpr size_t kPiece = 1 << 30;
  size_t at = 0;
  do {
    const size_t n = std::min(kPiece, text.size() - at);
    const bool last = at + n == text.size();
    if (XML_Parse(p, text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(p);
      if (code != XML_ERROR_ABORTED && !(code == XML_ERROR_NO_ELEMENTS && !r.started)) {
        err = XML_ErrorString(code);
      }
      break;
    }
    at += n;
  } while (at < text.size());
  XML_ParserFree(p);
  r.parser = nullptr;
  return err;
}

}  // namespace

std::string Validate(std::string_view svg) {
  if (svg.find("base64") != std::string_view::npos) {
    return "the SVG embeds base64 data — a glyph is a drawn path, never a raster";
  }
  Reading r;
  r.validate = true;
  const std::string err = Read(r, svg);
  if (!r.refusal.empty()) return r.refusal;
  if (!err.empty()) return "the SVG does not parse: " + err;
  if (r.svgs == 0) return "no <svg> element";
  if (!r.view_box) return "the <svg> has no viewBox — the app scales the glyph by it";
  if (r.paths == 0) return "the SVG has no <path> element — the glyph IS one path";
  if (r.paths > 1) return "the SVG has " + std::to_string(r.paths) + " <path> elements — the contract is exactly one";
  if (!r.path_data) return "the <path> has no d attribute — there is nothing to draw";
  if (r.fills.size() >= 2) {
    return "the SVG uses " + std::to_string(r.fills.size()) + " fill colors — one flat color only";
  }
  return "";
}

GlyphPath Path(std::string_view svg) {
  Reading r;
  if (!Read(r, svg).empty() || r.depth != 0 || r.paths != 1 || r.d.empty() || r.box.empty()) return {};
  return {std::move(r.d), std::move(r.box), true};
}

namespace {

// The shapes as buildPlaceholderShapes gives them, each turn written when
// first picked: a program picks one or two of the sixty-four, and writing
// them all was most of the pick.
struct PlaceholderShapes {
  PlaceholderShapes() {
    for (std::string_view src : placeholderSources) {
      std::vector<internal::glyphSeg> parsed = internal::parseGlyphPath(src);
      if (!parsed.empty()) segs.push_back(std::move(parsed));
    }
    turns.resize(segs.size());
  }

  std::mutex mu;
  std::vector<std::vector<internal::glyphSeg>> segs;  // every source that parses, in order
  // Set once, never moved after: the picks' views point into them.
  std::vector<std::array<std::optional<std::string>, 4>> turns;  // guarded by mu
};

}  // namespace

PlaceholderGlyph Placeholder(std::string_view name) {
  static PlaceholderShapes shapes;
  const std::string key = ToLower(TrimSpace(name));
  if (key.empty() || shapes.segs.empty()) return {};
  const uint32_t h = internal::Fnv1a32(key);
  const uint32_t n = static_cast<uint32_t>(shapes.segs.size());
  const uint32_t shape = h % n;
  const uint32_t turn = (h / n) % 4;
  std::lock_guard lock(shapes.mu);
  std::optional<std::string>& d = shapes.turns[shape][turn];
  if (!d) {
    // Turned one quarter at a time, as the whole table turns them.
    std::vector<internal::glyphSeg> segs = shapes.segs[shape];
    for (uint32_t i = 0; i < turn; ++i) segs = internal::rotateGlyphPath(segs);
    d = internal::formatGlyphPath(segs);
  }
  return {*d, kPlaceholderViewBox};
}

namespace internal {

uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::vector<glyphSeg> parseGlyphPath(std::string_view d) {
  const std::vector<std::string> tokens = Fields(ReplaceAll(d, ",", " "));
  std::vector<glyphSeg> out;
  auto number = [](std::string_view t, double* v) {
    if (t.size() > 1 && t[0] == '+') t.remove_prefix(1);
    const char* end = t.data() + t.size();
    auto [p, ec] = std::from_chars(t.data(), end, *v);
    return ec == std::errc() && p == end;
  };
  size_t i = 0;
  while (i < tokens.size()) {
    const std::string& t = tokens[i++];
    glyphSeg seg{t[0], {}};
    size_t want = 0;
    switch (seg.cmd) {
      case 'M':
      case 'L':
        want = 2;
        break;
      case 'A':
        want = 7;
        break;
      case 'Z':
        want = 0;
        break;
      default:
        return {};
    }
    if (t.size() > 1) {
      if (want == 0) return {};
      double v = 0;
      if (!number(std::string_view(t).substr(1), &v)) return {};
      seg.args.push_back(v);
    }
    while (seg.args.size() < want) {
      if (i == tokens.size()) return {};
      double v = 0;
      if (!number(tokens[i++], &v)) return {};
      seg.args.push_back(v);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

std::vector<glyphSeg> rotateGlyphPath(const std::vector<glyphSeg>& segs) {
  std::vector<glyphSeg> out = segs;
  auto turn = [](std::vector<double>& a, size_t x) {
    const double ox = a[x], oy = a[x + 1];
    a[x] = 24 - oy;
    a[x + 1] = ox;
  };
  for (glyphSeg& s : out) {
    if (s.cmd == 'M' || s.cmd == 'L') turn(s.args, 0);
    if (s.cmd == 'A') turn(s.args, 5);
  }
  return out;
}

std::string formatGlyphPath(const std::vector<glyphSeg>& segs) {
  std::string out;
  // Room for the longest fixed form of a double (about 310 digits).
  char buf[512];
  for (const glyphSeg& s : segs) {
    if (!out.empty()) out += ' ';
    out += s.cmd;
    for (size_t k = 0; k < s.args.size(); ++k) {
      if (k > 0) out += ' ';
      // Fixed notation with no precision is the shortest decimal that reads
      // back to the same double, and never an exponent.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, s.args[k], std::chars_format::fixed);
      out.append(buf, ec == std::errc() ? p : buf);
    }
  }
  return out;
}

std::vector<std::array<std::string, 4>> buildPlaceholderShapes() {
  std::vector<std::array<std::string, 4>> out;
  for (std::string_view src : placeholderSources) {
    std::vector<glyphSeg> segs = parseGlyphPath(src);
    if (segs.empty()) continue;
    std::array<std::string, 4> turns;
    for (std::string& t : turns) {
      t = formatGlyphPath(segs);
      segs = rotateGlyphPath(segs);
    }
    out.push_back(std::move(turns));
  }
  return out;
}

}  // namespace internal

}  // namespace kesh::agenticon
