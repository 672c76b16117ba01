// Counters and histograms with labels, gauges and counters read when they
// are exposed, and their Prometheus text exposition (format 0.0.4). Every
// label takes its values from a set fixed when its family is made, and a
// value outside the set is counted as "other": however the program is
// called, a family never holds more series than the product of its sets.
// One thread: nothing here locks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The histogram buckets, in seconds: one layout for every duration the
// program measures, from a reply that comes at once to the 60-second limit
// of a control API call.
inline constexpr std::array<double, 13> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   30,  60};

// What a label value outside its family's set is counted as.
inline constexpr std::string_view kOtherLabelValue = "other";

// The Content-Type of exposition().
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace metrics_detail {
constexpr bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
// [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, the same without ':' for labels.
constexpr bool isName(std::string_view text, bool colon) {
  if (text.empty() || !isNameStart(text[0], colon)) return false;
  for (char c : text) {
    if (!isNameStart(c, colon) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}
}  // namespace metrics_detail

// A metric name, checked while compiling: a name the format does not take
// stops the build rather than the scrape.
class MetricName {
 public:
  consteval MetricName(const char* text) : text_(text) {  // NOLINT: written as a literal
    if (!metrics_detail::isName(text_, true)) throw "not a Prometheus metric name";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A label name, checked the same way; names beginning with "__" are
// Prometheus's own.
class LabelName {
 public:
  consteval LabelName(const char* text) : text_(text) {  // NOLINT: written as a literal
    if (!metrics_detail::isName(text_, false) || text_.starts_with("__")) throw "not a Prometheus label name";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A label and the values it may take, in the order they are exposed. "other"
// is added after them unless it is one of them.
struct Label {
  LabelName name;
  std::vector<std::string> values;
};

// The label values of one series: one per label of its family, in the
// family's order.
using LabelValues = std::initializer_list<std::string_view>;

// What a family shares: its name, help, labels and how a series is found.
class MetricFamily {
 public:
  MetricFamily(MetricName name, std::string_view help, std::vector<Label> labels);
  virtual ~MetricFamily() = default;
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  // Appends the family's # HELP and # TYPE lines and its samples.
  virtual void expose(std::string& out) const = 0;

 protected:
  // Each label's value as an index into its set (the index of "other" for a
  // value outside it), 16 bits each, the first label's highest: one integer
  // that orders as the indices do and is found without an allocation.
  // nullopt when `values` has not one per label, or the family has more
  // than kMaxLabels labels.
  using SeriesKey = std::uint64_t;
  static constexpr std::size_t kMaxLabels = 4;
  std::optional<SeriesKey> keyOf(LabelValues values) const;
  // Every key of the declared values, "other" left out.
  std::vector<SeriesKey> declaredKeys() const;
  // `name{label="value",...,extra}`, the label values escaped; `extra` is
  // one more label already written out (a bucket's le), or empty.
  void appendSeries(std::string& out, std::string_view suffix, const SeriesKey& key, std::string_view extra) const;
  void appendHead(std::string& out, std::string_view type) const;

 private:
  struct LabelSet {
    std::string_view name;
    std::vector<std::string> values;
    std::uint16_t other = 0;  // the index of "other"
    bool otherAdded = false;  // "other" was not among the declared values
  };
  std::string_view name_;
  std::string help_;
  std::vector<LabelSet> labels_;
};

class CounterFamily final : public MetricFamily {
 public:
  using MetricFamily::MetricFamily;

  // Adds `amount` to the series of `values`. A negative or NaN amount, and
  // values that are not one per label, are dropped: a counter never goes
  // down.
  void add(LabelValues values, double amount = 1);
  // Starts every series of the declared values at 0, so that a rate over
  // them exists before the first event. Only for small sets.
  void startAtZero();
  void expose(std::string& out) const override;

 private:
  std::map<SeriesKey, double> series_;
};

class HistogramFamily final : public MetricFamily {
 public:
  using MetricFamily::MetricFamily;

  // Counts one duration in the series of `values` (buckets:
  // kDurationBuckets). A negative or NaN duration, and values that are not
  // one per label, are dropped.
  void observe(LabelValues values, std::chrono::duration<double> taken);
  // As CounterFamily::startAtZero.
  void startAtZero();
  void expose(std::string& out) const override;

 private:
  struct Series {
    std::array<std::uint64_t, kDurationBuckets.size() + 1> buckets{};  // not cumulated; the last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  std::map<SeriesKey, Series> series_;
};

// A value without labels read at each exposition; nullopt leaves its sample
// out (a /proc file that could not be read, say).
using MetricReading = std::function<std::optional<double>()>;

class MetricsRegistry {
 public:
  enum class ReadingType { Counter, Gauge };

  // Families are exposed in the order they are added; each name once (a
  // second family of the same name is a mistake the exposition would show
  // as an invalid repeat). The references live as long as the registry.
  CounterFamily& addCounter(MetricName name, std::string_view help, std::vector<Label> labels = {});
  HistogramFamily& addHistogram(MetricName name, std::string_view help, std::vector<Label> labels = {});
  void addReading(ReadingType type, MetricName name, std::string_view help, MetricReading read);
  // Runs before each exposition, first added first: where a reading that
  // feeds several samples refreshes them at once.
  void beforeExposition(std::function<void()> refresh);

  // The text exposition of every family: a # HELP and a # TYPE line each,
  // then its samples, series in the order of their label values' sets.
  std::string exposition();

 private:
  template <typename Family, typename... Arguments>
  Family& add(Arguments&&... arguments);

  std::vector<std::unique_ptr<MetricFamily>> families_;
  std::vector<std::function<void()>> refreshes_;
};

// A sample value as the format writes it: the shortest decimal that reads
// back as the same double, "+Inf", "-Inf" or "NaN".
void appendSampleValue(std::string& out, double value);

}  // namespace kelvane
