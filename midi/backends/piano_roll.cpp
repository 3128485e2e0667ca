// A piano roll of the tune: one self-contained SVG picture, time left to
// right, pitch bottom to top, one bar per note from its strike to its
// release. Written in virtual time, like the MIDI file.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "backends.h"
#include "note_table.h"

namespace {

// At the default tempo a note is 50 units; 2 px a unit makes it 100 px wide,
// with room for its name. Past the widest picture that browsers show
// comfortably, the time scale shrinks instead.
constexpr double defaultPixelsPerUnit = 2.0;
constexpr double maxWidth = 20000;
constexpr double left = 64, right = 32, top = 56, bottom = 32;
constexpr double rowHeight = 16;
constexpr double minLabelledBar = 30;  // narrower bars go without their name
constexpr double minGridSpacing = 48;  // px between two labelled grid lines
// Grid steps in units: 0.5 s (one ordinary note at the default tempo), then
// coarser ones for long tunes.
constexpr std::uint64_t gridSteps[] = {50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000};
constexpr std::size_t headingNoteStringChars = 160;

constexpr const char* singleColour = "#3f7cc4";
constexpr const char* chordColour = "#e07b22";
constexpr const char* cRowColour = "#f4ecd6";
constexpr const char* blackKeyRowColour = "#e2e2e6";

struct Bar {
  int note;
  std::uint64_t strike;
  std::uint64_t release;
  bool chord;
};

bool isBlackKey(int note) {
  switch (note % 12) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
  }
}

// Text for an XML attribute or element. Characters that XML 1.0 cannot carry
// (control characters, bytes of no UTF-8 character) become U+FFFD.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if ((c < 0x20 && c != '\t') || c >= 0x7F) {
          out += "&#xFFFD;";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string seconds(std::uint64_t units) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(units) / 100.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

class PianoRollOutput final : public OutputBackend {
 public:
  MidiResult open(const std::string& path) {
    return file_.create(path);
  }

  OutputTiming timing() const override { return OutputTiming::virtualTime; }
  std::string name() const override { return "piano roll " + file_.shownPath(); }

  void tuneStarts(const Tune& tune) override {
    noteString_ = tune.noteString;
    noOfNotes_ = tune.noOfNotes;
    tempo_ = tune.tempo;
    chordOfNote_ = tune.shape.chordOfNote;
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    const int note = data1Of(message);
    if (isStrike(message)) {
      const bool chord = strikes_ < chordOfNote_.size() && chordOfNote_[strikes_] != 0;
      ++strikes_;
      open_[note].push_back(bars_.size());
      bars_.push_back({note, unit, unit, chord});
    } else if (isRelease(message)) {
      // A release ends the earliest strike of its note still sounding, so a
      // note struck again while it sounds stays two bars.
      std::deque<std::size_t>& sounding = open_[note];
      if (!sounding.empty()) {
        bars_[sounding.front()].release = unit;
        sounding.pop_front();
      }
    }
    return midiOk;
  }

  MidiResult finish(std::uint64_t unit) override {
    for (auto& [note, sounding] : open_)
      for (const std::size_t bar : sounding) bars_[bar].release = unit;
    const std::string svg = render(unit);
    return file_.complete(svg.data(), svg.size());
  }

  void abandon() override { file_.discard(); }
  bool writesFile() const override { return true; }
  MidiResult putInPlace() override { return file_.putInPlace(); }

 private:
  std::string render(std::uint64_t total) const {
    int low = 60, high = 60;
    if (!bars_.empty()) {
      low = high = bars_.front().note;
      for (const Bar& bar : bars_) {
        low = std::min(low, bar.note);
        high = std::max(high, bar.note);
      }
    }
    low = std::max(0, low - 1);
    high = std::min(127, high + 1);
    const int rows = high - low + 1;

    double scale = defaultPixelsPerUnit;
    if (total > 0 && left + right + static_cast<double>(total) * scale > maxWidth)
      scale = (maxWidth - left - right) / static_cast<double>(total);
    const double plotWidth = std::max(200.0, static_cast<double>(total) * scale);
    const double width = left + plotWidth + right;
    const double height = top + rows * rowHeight + bottom;
    const auto x = [&](std::uint64_t unit) { return left + static_cast<double>(unit) * scale; };
    const auto y = [&](int note) { return top + (high - note) * rowHeight; };

    std::string svg;
    svg.reserve(4096 + bars_.size() * 260);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(width) + "\" height=\"" +
           number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
           "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"11\">\n";
    svg += "<title>Plinkotone piano roll</title>\n<desc>" + xmlEscaped(noteString_) + "</desc>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // Heading: the note string, then what and how long.
    std::string shown = noteString_.substr(0, headingNoteStringChars);
    svg += "<text x=\"" + number(left) + "\" y=\"20\" font-size=\"13\" font-family=\"DejaVu Sans Mono, "
           "Courier New, monospace\" xml:space=\"preserve\">\"" + xmlEscaped(shown) +
           (noteString_.size() > shown.size() ? "\xE2\x80\xA6" : "") + "\"</text>\n";
    svg += "<text x=\"" + number(left) + "\" y=\"40\">" + std::to_string(noOfNotes_) + " note" +
           (noOfNotes_ == 1 ? "" : "s") + " \xC2\xB7 " + std::to_string(tempo_) + " units (" +
           std::to_string(tempo_ * 10) + " ms) per note \xC2\xB7 " + seconds(total) +
           "  <tspan fill=\"" + singleColour + "\">\xE2\x96\xA0</tspan> single note  <tspan fill=\"" +
           chordColour + "\">\xE2\x96\xA0</tspan> chord</text>\n";

    // One row per semitone, C rows and black keys shaded, names at the left.
    svg += "<g class=\"rows\">\n";
    for (int note = high; note >= low; --note) {
      const char* fill = note % 12 == 0 ? cRowColour : isBlackKey(note) ? blackKeyRowColour : nullptr;
      if (fill != nullptr)
        svg += "<rect x=\"" + number(left) + "\" y=\"" + number(y(note)) + "\" width=\"" + number(plotWidth) +
               "\" height=\"" + number(rowHeight) + "\" fill=\"" + fill + "\"/>\n";
      svg += "<text class=\"row-label\" data-row=\"" + std::to_string(note) + "\" x=\"" + number(left - 6) +
             "\" y=\"" + number(y(note) + rowHeight - 4) + "\" text-anchor=\"end\">" + noteName(note) + "</text>\n";
    }
    svg += "</g>\n";

    // Grid lines every 0.5 s, sparser when the scale has shrunk; the last
    // label is the tune's length.
    std::uint64_t step = gridSteps[0];
    for (const std::uint64_t candidate : gridSteps) {
      step = candidate;
      if (static_cast<double>(step) * scale >= minGridSpacing) break;
    }
    const double gridBottom = top + rows * rowHeight;
    svg += "<g class=\"grid\" stroke=\"#b8b8c0\" stroke-width=\"1\">\n";
    std::string labels;
    const auto gridLine = [&](std::uint64_t unit, bool labelled) {
      svg += "<line data-units=\"" + std::to_string(unit) + "\" x1=\"" + number(x(unit)) + "\" y1=\"" +
             number(top) + "\" x2=\"" + number(x(unit)) + "\" y2=\"" + number(gridBottom) + "\"/>\n";
      if (labelled)
        labels += "<text x=\"" + number(x(unit)) + "\" y=\"" + number(gridBottom + 16) +
                  "\" text-anchor=\"middle\">" + seconds(unit) + "</text>\n";
    };
    for (std::uint64_t unit = 0; unit < total; unit += step)
      gridLine(unit, static_cast<double>(total - unit) * scale >= minGridSpacing || unit == 0);
    gridLine(total, true);
    svg += "</g>\n<g class=\"time-labels\">\n" + labels + "</g>\n";

    // The notes.
    svg += "<g class=\"notes\">\n";
    std::string names;
    for (const Bar& bar : bars_) {
      // A hairline gap at the end keeps a note struck again right after its
      // release from reading as one long note.
      const double span = static_cast<double>(bar.release - bar.strike) * scale;
      const double barWidth = span > 3 ? span - 1 : std::max(1.0, span);
      const std::string name = noteName(bar.note);
      svg += std::string("<rect class=\"") + (bar.chord ? "note chord" : "note") + "\" data-note=\"" +
             std::to_string(bar.note) + "\" data-name=\"" + name + "\" data-strike=\"" +
             std::to_string(bar.strike) + "\" data-release=\"" + std::to_string(bar.release) + "\" x=\"" +
             number(x(bar.strike)) + "\" y=\"" + number(y(bar.note) + 2) + "\" width=\"" + number(barWidth) +
             "\" height=\"" + number(rowHeight - 4) + "\" fill=\"" +
             (bar.chord ? chordColour : singleColour) + "\"/>\n";
      if (barWidth >= minLabelledBar)
        names += "<text x=\"" + number(x(bar.strike) + 4) + "\" y=\"" + number(y(bar.note) + rowHeight - 5) +
                 "\" font-size=\"9\" fill=\"#ffffff\">" + name + "</text>\n";
    }
    svg += "</g>\n<g class=\"note-names\">\n" + names + "</g>\n</svg>\n";
    return svg;
  }

  AtomicFile file_;
  std::string noteString_;
  int noOfNotes_ = 0;
  int tempo_ = 0;
  std::vector<int> chordOfNote_;
  std::size_t strikes_ = 0;
  std::vector<Bar> bars_;
  std::map<int, std::deque<std::size_t>> open_;
};

bool claimsPianoRoll(std::string_view choice) { return endsWithNoCase(choice, ".svg"); }

MidiResult openPianoRoll(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openFileOutput<PianoRollOutput>(choice, output);
}

void listPianoRoll(OutputList& entries) { entries.push_back({"tune.svg", "a piano-roll picture of the tune"}); }

}  // namespace

const BackendDescriptor pianoRollBackend = {"piano roll", "a .svg file path (a piano-roll picture of the tune)",
                                            claimsPianoRoll, openPianoRoll, 0, listPianoRoll};
