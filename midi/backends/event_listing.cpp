// The tune's messages as a listing: aligned text for a person at a terminal
// (.txt), or comma-separated values for spreadsheets and scripts (.csv).
// Written in virtual time, like the MIDI file.
#include <cstdio>
#include <string>

#include "atomic_file.h"
#include "backends.h"
#include "note_table.h"

namespace {

enum class ListingKind { text, csv };

// The listing grows in memory and reaches the file only in finish, in a single call, so a tune
// that is abandoned has handed over no text. The heading is assigned rather than appended, so
// tuneStarts must run before the first send.
class EventListingOutput final : public OutputBackend {
 public:
  explicit EventListingOutput(ListingKind kind) : kind_(kind) {}

  MidiResult open(const std::string& path) {
    return file_.create(path);
  }

  OutputTiming timing() const override { return OutputTiming::virtualTime; }
  std::string name() const override { return "event listing " + file_.shownPath(); }

  void tuneStarts(const Tune& tune) override {
    if (kind_ == ListingKind::csv) {
      listing_ = "time_s,delay_units,status,data1,data2,action,note,name\n";
      return;
    }
    // The pitch character may be anything; a control character would break
    // the line.
    std::string shown(tune.noteString);
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative, count as
    // below 0x20 and turn into a question mark, spoiling UTF-8 text.
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    listing_ = "Note string \"" + shown + "\", " + std::to_string(tune.noOfNotes) + " note" +
               (tune.noOfNotes == 1 ? "" : "s") + ", " + std::to_string(tune.tempo) + " units per note\n\n";
    listing_ += " time (s)  delay  bytes     action\n";
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    const std::uint8_t status = statusOf(message), data1 = data1Of(message), data2 = data2Of(message);
    const bool strike = isStrike(message);
    const bool isNote = strike || isRelease(message);
    // The strike test has to come before isNote, which is true for strikes and releases alike.
    const char* action = isProgramChange(status) ? "program" : strike ? "strike" : isNote ? "release" : "message";
    const std::string name = isNote ? noteName(data1) : "";
    // A unit is a hundredth of a second, so unit 150 is listed as 1.50.
    const auto seconds = static_cast<double>(unit) / 100.0;
    // Units must not run backwards from one send to the next: the subtraction is unsigned and
    // would wrap to a huge delay. Unit 150 after unit 125 gives 25.
    const auto delay = static_cast<unsigned long long>(unit - lastUnit_);
    lastUnit_ = unit;
    ++messages_;
    if (kind_ == ListingKind::csv) {
      char row[160];
      // Bytes are in decimal here, in hex in the text listing. The bytes 90 3C 64 at unit 150,
      // after a message at 125, give 1.50,25,144,60,100,strike,60 and then the note's name. Other
      // messages leave the last two columns empty but keep their commas, so the column count stays
      // the same. The temporary string behind c_str lives until the call returns.
      std::snprintf(row, sizeof row, "%.2f,%llu,%u,%u,%u,%s,%s,%s\n", seconds, delay, status, data1, data2, action,
                    isNote ? std::to_string(data1).c_str() : "", name.c_str());
      listing_ += row;
      return midiOk;
    }
    char bytes[16];
    // A two-byte message has no second data byte to show; the padding to eight characters below
    // keeps the action column aligned.
    if (messageLength(status) == 2) {
      std::snprintf(bytes, sizeof bytes, "%02X %02X", status, data1);
    } else {
      std::snprintf(bytes, sizeof bytes, "%02X %02X %02X", status, data1, data2);
    }
    const std::string what = isProgramChange(status) ? "program " + std::to_string(data1)
                             : isNote     ? std::string(action) + " " + name + " (" + std::to_string(data1) + ")"
                                          : "message";
    char line[160];
    std::snprintf(line, sizeof line, "%9.2f  %5llu  %-8s  %s\n", seconds, delay, bytes, what.c_str());
    listing_ += line;
    return midiOk;
  }

  MidiResult finish(std::uint64_t unit) override {
    // The total runs to the closing unit, which may lie after the last message. The table gets no
    // such line, so that a script finds nothing but rows below the header.
    if (kind_ == ListingKind::text) {
      char line[96];
      std::snprintf(line, sizeof line, "\nTotal %.2f s, %llu messages\n", static_cast<double>(unit) / 100.0,
                    static_cast<unsigned long long>(messages_));
      listing_ += line;
    }
    return file_.complete(listing_.data(), listing_.size());
  }

  void abandon() override { file_.discard(); }
  bool writesFile() const override { return true; }
  MidiResult putInPlace() override { return file_.putInPlace(); }

 private:
  ListingKind kind_;
  AtomicFile file_;
  std::string listing_;
  // Starting from 0 makes the first message's delay count from the start of the tune.
  std::uint64_t lastUnit_ = 0;
  std::uint64_t messages_ = 0;
};

bool claimsTextListing(std::string_view choice) { return endsWithNoCase(choice, ".txt"); }
bool claimsCsvListing(std::string_view choice) { return endsWithNoCase(choice, ".csv"); }

// The kind is a template argument, not a parameter, so that each descriptor below can hold a plain
// function of the same signature.
template <ListingKind kind>
MidiResult openListing(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openFileOutput<EventListingOutput>(choice, output, kind);
}

void listTextListing(OutputList& entries) { entries.push_back({"tune.txt", "the messages, listed for reading"}); }
void listCsvListing(OutputList& entries) {
  entries.push_back({"tune.csv", "the messages as a table, for spreadsheets and scripts"});
}

}  // namespace

const BackendDescriptor textListingBackend = {"event listing", "a .txt file path (the messages, listed)",
                                              claimsTextListing, openListing<ListingKind::text>, 0, listTextListing};
const BackendDescriptor csvListingBackend = {"event table", "a .csv file path (the messages, for spreadsheets)",
                                             claimsCsvListing, openListing<ListingKind::csv>, 0, listCsvListing};
