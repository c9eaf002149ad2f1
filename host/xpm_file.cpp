/*
 * Reads XPM files and writes pictures as XPM by driving the filter's info, load and save calls,
 * and turns each refusal into a result code with words. On the reading side each step builds on
 * the one before: the facts come from fltInfo, the header adds the palette from the colour
 * section, and the rows are streamed through a sink that checks their order. On the writing side
 * the picture becomes a bitmap, the filter asks for its rows, and its text flows through a
 * registered host file, and a None marker where needed, into the caller's sink. Callbacks note
 * their reason in state of the enclosing call, because the filter hands back only a number.
 */
#include "host/xpm_file.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "host/diagnose.h"
#include "host/kernel_file.h"
#include "host/none_entries.h"
#include "host/standin_kernel.h"
#include "host/system_words.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

namespace host {

namespace {

constexpr int32_t DEPTH_PALETTE = 8;
constexpr size_t LEGACY_HEAD_BYTES = 4096;  // where an XPM1 file's #define lines stand
constexpr std::string_view XPM2_SIGNATURE = "! XPM2";
constexpr std::string_view XPM1_FORMAT_DEFINE = "_format 1";
constexpr std::string_view SIGNATURE_COMMENT = "/* XPM */";
constexpr size_t SIGNATURE_QUOTE_MAX = 60;  // the longest first comment a message quotes
constexpr char OLDER_VERSION_HELP[] =
    "; this filter reads XPM 3 (the C array after /* XPM */). libXpm reads it: "
    "'sxpm -nod FILE -o NEW.xpm' writes it as XPM 3";

// Its result is false on every path, so a caller can record the failure and leave in one return
// statement. A systemError of 0 means that no system error goes with the words.
bool fail(FileFailure* failure, int32_t result, std::string words, int systemError = 0) {
  *failure = FileFailure{result, std::move(words), systemError};
  return false;
}

// The first bytes of the file, as the kernel gives them.
std::string headOf(const std::u16string& name) {
  std::string head(LEGACY_HEAD_BYTES, '\0');
  KernelFile file(name);
  if (!file.isOpen()) return "";
  const int32_t got = kernelRead(file.handle(), head.data(), static_cast<int32_t>(head.size()));
  // A failed read (-1) and an empty file (0) both leave an empty string. One read may also give
  // fewer bytes than asked for, so the head can be shorter than the buffer.
  head.resize(got > 0 ? size_t(got) : 0);
  return head;
}

// The words of a result of fltInfo or fltLoad: for the results that stand for several causes, the
// module's own probe or load runs on the same bytes, and its failure record tells which one it is.
std::string refusalWords(const std::u16string& name, int32_t result, Call call,
                         const std::string& neitherWords) {
  // These two results name their cause already, so the file is not read again for them.
  if (result == FLT_ERR_OPEN || result == FLT_ERR_NOMEM) return describeResult(result, call);
  if (call == Call::Info && result == FLT_ERR_FORMAT) return unrecognisedWords(name, neitherWords);
  const Diagnosis diagnosis =
      diagnoseFile(name, call == Call::Info ? Refusal::Info : Refusal::Load);
  // The second run may find nothing wrong; then the general words for the result are used, so the
  // message still fits the code the filter gave.
  return diagnosis.failure.failed() ? diagnosis.words : describeResult(result, call);
}

// The palette the filter attached to the bitmap, with the entries that say None transparent.
std::vector<Rgba> attachedPalette(const FltBitmap& bitmap, const std::vector<bool>& none) {
  std::vector<Rgba> palette;
  const auto* entries = static_cast<const uint8_t*>(bitmap.palette);
  // A bitmap without a palette gives an empty one, and the clamp keeps the loop inside the 256
  // entries a kernel palette holds, whatever colorCount says.
  const int32_t count =
      entries == nullptr ? 0 : std::clamp(bitmap.colorCount, 0, FLT_PALETTE_ENTRIES);
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + size_t(i) * FLT_PALETTE_ENTRY_BYTES;
    // The list of None entries may be shorter than the palette, and it is empty when the caller
    // wants opaque colours; entries beyond its end count as opaque.
    const bool transparent = size_t(i) < none.size() && none[size_t(i)];
    // Kernel entries are stored blue, green, red, 0, so the bytes 220, 192, 178, 0 become red 178,
    // green 192, blue 220.
    palette.push_back(
        Rgba{entry[2], entry[1], entry[0], transparent ? ALPHA_TRANSPARENT : ALPHA_OPAQUE});
  }
  return palette;
}

}  // namespace

std::string unrecognisedWords(const std::u16string& name, const std::string& neitherWords) {
  const std::string head = headOf(name);
  if (head.compare(0, XPM2_SIGNATURE.size(), XPM2_SIGNATURE) == 0) {
    return std::string("an XPM2 file (XPM's plain-text form, without the C syntax)") +
           OLDER_VERSION_HELP;
  }
  if (head.rfind("#define", 0) == 0 && head.find(XPM1_FORMAT_DEFINE) != std::string::npos) {
    return std::string("an XPM1 file (the first version: #define lines and separate arrays)") +
           OLDER_VERSION_HELP;
  }
  // The values string tells a file that lacks only the XPM comment from one that is none at all.
  const Diagnosis diagnosis = diagnoseFile(name, Refusal::Info);
  // The caller's words apply only when the diagnosis is that the file is no XPM. Any other cause
  // found keeps its own words, and the general ones serve when none is found.
  std::string words = diagnosis.failure.kind == XpmFailureKind::NotXpm && !neitherWords.empty()
                          ? neitherWords
                      : diagnosis.failure.failed() ? diagnosis.words
                                                   : describeResult(FLT_ERR_FORMAT, Call::Info);
  // A comment of another wording where the signature belongs ("/* empty XPM */"), quoted.
  const size_t close = head.find("*/");
  if (head.rfind("/*", 0) == 0 && close != std::string::npos && close <= SIGNATURE_QUOTE_MAX &&
      head.find('\n') > close && head.compare(0, close + 2, SIGNATURE_COMMENT) != 0) {
    words += " (the file begins '" + xpmPrintable(head.substr(0, close + 2)) +
             "'; the filter reads files that begin '/* XPM */')";
  }
  return words;
}

XpmReader::XpmReader(const Filter& filter, const FileVersion& file, ReadOptions options)
    : filter_(filter), file_(file), options_(std::move(options)) {}

bool XpmReader::info(FileFacts* facts, FileFailure* failure) const {
  auto record = std::make_unique<FltImageInfo>();
  const int32_t result = filter_.info(file_.name(), record.get());
  if (result != FLT_OK) {
    return fail(failure, result,
                refusalWords(file_.name(), result, Call::Info, options_.neitherWords));
  }
  *facts = FileFacts{record->width, record->height, record->bitsPerPixel, record->imageSize};
  return true;
}

bool XpmReader::facts(FileFacts* facts, FileFailure* failure) const {
  if (!info(facts, failure)) return false;
  // By now the caller's facts are filled in, so they hold the header's size even when this check
  // or the pixel limit refuses the image.
  if (facts->width <= 0 || facts->height <= 0) {
    return fail(failure, FLT_NO_ROWS,
                "the image has no pixels (" + std::to_string(facts->width) + " x " +
                    std::to_string(facts->height) + ")");
  }
  if (options_.limits.tooManyPixels(facts->width, facts->height)) {
    return fail(failure, FLT_ERR_NOMEM, options_.limits.pixelWords(facts->width, facts->height));
  }
  return true;
}

bool XpmReader::header(XpmHeader* header, FileFailure* failure) const {
  if (!facts(&header->facts, failure)) return false;
  // Clearing first keeps a reused header from showing an earlier file's palette, also for direct
  // colour, which returns on the next line.
  header->palette.clear();
  if (header->facts.bitsPerPixel != DEPTH_PALETTE) return true;
  const SectionEntries section = readSectionEntries(file_.name());
  if (!section.fault.empty()) {
    // The load refuses the file before its first row: its result and words are the refusal's.
    auto stopAtFirstRow = [](const std::vector<Rgba>&, std::string*) { return false; };
    auto noRow = [](const uint8_t*, int32_t, std::string*) { return false; };
    // A load that fails for a reason of its own keeps that failure. ROWS_REFUSED only means that
    // the load got as far as the first row and was stopped there, so the section's fault replaces
    // it below.
    if (!rows(header->facts, stopAtFirstRow, noRow, failure) && failure->result != ROWS_REFUSED) {
      return false;
    }
    return fail(failure, FLT_ERR_READ, section.fault);
  }
  for (size_t i = 0; i < section.colors.size(); ++i) {
    Rgba color = section.colors[i];
    if (section.none[i] && !options_.opaque) color.alpha = ALPHA_TRANSPARENT;
    header->palette.push_back(color);
  }
  return true;
}

bool XpmReader::rows(const FileFacts& facts, const Start& start, const Row& onRow,
                     FileFailure* failure) const {
  std::vector<bool> none;
  if (facts.bitsPerPixel == DEPTH_PALETTE && !options_.opaque) {
    none = readSectionEntries(file_.name()).none;
  }
  int32_t expected = 0;
  // Preset for a callback that stops the load: start and onRow only need to fill in the words.
  FileFailure stop{ROWS_REFUSED, {}, 0};
  auto sink = [&](const FltBitmap& bitmap, int32_t index, const uint8_t* row) {
    // The index must be exactly the next one, so a skipped, repeated or surplus row stops the load
    // before the caller sees it. The message counts from 1: index 4 is reported as row 5.
    if (index != expected || index >= facts.height) {
      stop.words = "the filter delivered row " + std::to_string(index + 1) + " out of order";
      return ROWS_REFUSED;
    }
    // Running out of memory in the caller's callbacks is turned into a stop here, so that this
    // exception does not unwind through the filter's load.
    try {
      if (index == 0) {
        // The palette can be read only now: the filter attaches it during the load, before the
        // first row.
        const std::vector<Rgba> palette = facts.bitsPerPixel == DEPTH_PALETTE
                                              ? attachedPalette(bitmap, none)
                                              : std::vector<Rgba>{};
        if (!start(palette, &stop.words)) return ROWS_REFUSED;
      }
      ++expected;
      return onRow(row, index, &stop.words) ? FLT_CALLBACK_GO_ON : ROWS_REFUSED;
    } catch (const std::bad_alloc&) {
      stop = FileFailure{FLT_ERR_NOMEM, OUT_OF_MEMORY, 0};
      return ROWS_REFUSED;
    }
  };
  const LoadOptions options = streamingLoad(facts.width, facts.height, facts.bitsPerPixel, sink);
  // Both calls read the one version, so the row is the one fltInfo announced.
  const LoadResult loaded =
      filter_.loadRows(file_.name(), options, rowBytesOf(facts.width, facts.bitsPerPixel));
  // The sink's own stop is handled before the filter's results, since its reason is in stop. That
  // reason may carry FLT_ERR_NOMEM although the load itself returned ROWS_REFUSED.
  if (loaded.result == ROWS_REFUSED) {
    *failure = std::move(stop);
    return false;
  }
  if (loaded.result != FLT_OK) {
    return fail(failure, loaded.result,
                refusalWords(file_.name(), loaded.result, Call::Load, options_.neitherWords));
  }
  // A load can report success and still have delivered too few rows, so the count decides: 3 rows
  // of a 4-row image is a failure.
  if (expected != facts.height) {
    return fail(failure, FLT_ERR_READ,
                "the filter delivered " + std::to_string(expected) + " of " +
                    std::to_string(facts.height) + " rows");
  }
  return true;
}

namespace {

// The file the filter's save writes: a file of the kit's own whose writes go to the sink, named
// so that its last component is the output's file name, from which the filter takes the array's.
class SaveTarget {
 public:
  SaveTarget(const std::string& fileName, ByteSink& sink) : sink_(sink) {
    // The counter is shared by all saves in the process and atomic, so saves running at the same
    // time register under different names.
    static std::atomic<uint64_t> saves{0};
    name_ = toFileName("\x01xpmhost: a save, " + std::to_string(saves.fetch_add(1)) + "/");
    const std::u16string component = toFileName(fileName);
    // The last component of a path the caller gave: the filter would take it anyway.
    const size_t slash = component.find_last_of(u"/\\:");
    // Both slashes and the colon separate components: 'out/a.xpm' leaves 'a.xpm', which follows
    // the slash that ends the prefix.
    name_ += slash == std::u16string::npos ? component : component.substr(slash + 1);
    const StandinHostFile file{this, nullptr, take, 0};
    standinPutHostFile(name_.c_str(), &file);
  }
  ~SaveTarget() { standinRemoveHostFile(name_.c_str()); }
  // The registered file holds a pointer to this object, and the destructor removes the name, so a
  // copy would remove it while the first object still needs it.
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;

  const std::u16string& name() const { return name_; }
  bool ranOutOfMemory() const { return outOfMemory_; }

 private:
  // Inside kernelWrite, on the filter's side of the call: nothing may be thrown from here.
  static int32_t take(void* context, const void* buffer, int32_t count) {
    auto* target = static_cast<SaveTarget*>(context);
    try {
      return target->sink_.write(static_cast<const uint8_t*>(buffer), size_t(count)) ? count : -1;
    } catch (const std::bad_alloc&) {
      // The -1 below cannot tell a lack of memory from a failed write, so the flag keeps the
      // difference for writeXpm.
      target->outOfMemory_ = true;
      return -1;
    }
  }

  ByteSink& sink_;
  std::u16string name_;
  bool outOfMemory_ = false;
};

}  // namespace

bool writeXpm(const Filter& filter, const XpmImage& image, const std::string& fileName,
              const RowSource& rows, ByteSink& sink, FileFailure* failure) {
  Image bitmap;
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.bitsPerPixel = image.bitsPerPixel;
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  std::vector<bool> transparent;
  if (image.bitsPerPixel == DEPTH_PALETTE) {
    bitmap.colorCount =
        static_cast<int32_t>(std::min<size_t>(image.palette.size(), PALETTE_ENTRIES));
    for (int32_t i = 0; i < bitmap.colorCount; ++i) {
      const Rgba& entry = image.palette[size_t(i)];
      bitmap.setColor(i, entry.red, entry.green, entry.blue);
      // Only alpha 0 counts as None; an entry with alpha 128 is written as an ordinary colour.
      transparent.push_back(entry.alpha == ALPHA_TRANSPARENT);
    }
  }
  const bool marks = std::find(transparent.begin(), transparent.end(), true) != transparent.end();
  NoneMarker marker(sink, transparent);
  // Without a None entry the text goes straight to the caller's sink. Direct colour takes this
  // path too, as its list is empty.
  ByteSink& into = marks ? static_cast<ByteSink&>(marker) : sink;

  std::string rowReason;
  SaveOptions options;
  options.recordRows = false;
  options.rowSource = [&](int32_t index, uint8_t* row) {
    try {
      return rows(index, row, &rowReason);
    } catch (const std::bad_alloc&) {
      rowReason = OUT_OF_MEMORY;
      return false;
    }
  };
  SaveResult saved;
  bool outOfMemory = false;
  {
    // The inner scope removes the registered name as soon as the save returns; the memory flag
    // must be read before the target is gone.
    SaveTarget target(fileName, into);
    saved = filter.save(bitmap, target.name(), options);
    outOfMemory = target.ranOutOfMemory();
  }
  // The marker is finished only after a successful save, and its failure makes the whole write
  // fail although the filter reported success.
  const bool finished = saved.result == FLT_OK && (!marks || marker.finish());
  if (finished) return true;
  // The causes are tried from the most specific to the most general, because the filter's result
  // alone would hide them. A row source that refuses without a reason falls through to the later
  // cases.
  if (marks && marker.otherLayout()) return fail(failure, FLT_ERR_FORMAT, OTHER_SECTION_LAYOUT);
  if (outOfMemory) return fail(failure, FLT_ERR_NOMEM, OUT_OF_MEMORY);
  if (!rowReason.empty()) return fail(failure, ROWS_REFUSED, rowReason);
  if (sink.error() != 0) {
    return fail(failure, FLT_ERR_OPEN, systemWords(sink.error()), sink.error());
  }
  // If the filter succeeded but finishing the marker failed and the sink names no system error,
  // FLT_ERR_OPEN stands in, so that a failure does not carry FLT_OK.
  const int32_t result = saved.result == FLT_OK ? FLT_ERR_OPEN : saved.result;
  return fail(failure, result, describeResult(result, Call::Save));
}

}  // namespace host
