#include "base/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace kelvane {
namespace {

// The format escapes the backslash and the line feed in help text, and the
// double quote too in label values.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view typeName(MetricsRegistry::ReadingType type) {
  return type == MetricsRegistry::ReadingType::Counter ? "counter" : "gauge";
}

class ReadingFamily final : public MetricFamily {
 public:
  ReadingFamily(MetricsRegistry::ReadingType type, MetricName name, std::string_view help, MetricReading read)
      : MetricFamily(name, help, {}), type_(type), read_(std::move(read)) {}

  void expose(std::string& out) const override {
    appendHead(out, typeName(type_));
    const std::optional<double> value = read_ ? read_() : std::nullopt;
    if (!value) return;
    appendSeries(out, "", 0, {});
    out += ' ';
    appendSampleValue(out, *value);
    out += '\n';
  }

 private:
  MetricsRegistry::ReadingType type_;
  MetricReading read_;
};

// A bucket's le label, written once per bucket layout.
const std::array<std::string, kDurationBuckets.size() + 1>& bucketLabels() {
  static const std::array<std::string, kDurationBuckets.size() + 1> labels = [] {
    std::array<std::string, kDurationBuckets.size() + 1> written;
    for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
      written[i] = "le=\"";
      appendSampleValue(written[i], kDurationBuckets[i]);
      written[i] += '"';
    }
    written.back() = "le=\"+Inf\"";
    return written;
  }();
  return labels;
}

}  // namespace

void appendSampleValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    out.append(text, written.ptr);
  }
}

MetricFamily::MetricFamily(MetricName name, std::string_view help, std::vector<Label> labels)
    : name_(name.text()), help_(help) {
  for (Label& label : labels) {
    LabelSet set{label.name.text(), std::move(label.values), 0, false};
    const auto other = std::find(set.values.begin(), set.values.end(), kOtherLabelValue);
    set.other = static_cast<std::uint16_t>(other - set.values.begin());
    if (other == set.values.end()) {
      set.values.emplace_back(kOtherLabelValue);
      set.otherAdded = true;
    }
    labels_.push_back(std::move(set));
  }
}

std::optional<MetricFamily::SeriesKey> MetricFamily::keyOf(LabelValues values) const {
  if (values.size() != labels_.size() || labels_.size() > kMaxLabels) return std::nullopt;
  SeriesKey key = 0;
  const std::string_view* value = values.begin();
  for (const LabelSet& label : labels_) {
    const auto found = std::find(label.values.begin(), label.values.end(), *value++);
    key = key << 16 |
          (found == label.values.end() ? label.other : static_cast<std::uint16_t>(found - label.values.begin()));
  }
  return key;
}

std::vector<MetricFamily::SeriesKey> MetricFamily::declaredKeys() const {
  if (labels_.size() > kMaxLabels) return {};
  std::vector<SeriesKey> keys{SeriesKey{}};
  for (const LabelSet& label : labels_) {
    std::vector<SeriesKey> longer;
    for (const SeriesKey key : keys) {
      for (std::uint16_t i = 0; i < label.values.size(); ++i) {
        if (i == label.other && label.otherAdded) continue;
        longer.push_back(key << 16 | i);
      }
    }
    keys = std::move(longer);
  }
  return keys;
}

void MetricFamily::appendHead(std::string& out, std::string_view type) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  appendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += ' ';
  out += type;
  out += '\n';
}

void MetricFamily::appendSeries(std::string& out, std::string_view suffix, const SeriesKey& key,
                                std::string_view extra) const {
  out += name_;
  out += suffix;
  if (labels_.empty() && extra.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ',';
    const auto index = static_cast<std::uint16_t>(key >> (16 * (labels_.size() - 1 - i)));
    out += labels_[i].name;
    out += "=\"";
    appendEscaped(out, labels_[i].values[index], true);
    out += '"';
  }
  if (!extra.empty()) {
    if (!labels_.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

void CounterFamily::add(LabelValues values, double amount) {
  if (!(amount >= 0)) return;
  if (std::optional<SeriesKey> key = keyOf(values)) series_[*key] += amount;
}

void CounterFamily::startAtZero() {
  for (const SeriesKey key : declaredKeys()) series_.try_emplace(key, 0.0);
}

void CounterFamily::expose(std::string& out) const {
  appendHead(out, "counter");
  for (const auto& [key, value] : series_) {
    appendSeries(out, "", key, {});
    out += ' ';
    appendSampleValue(out, value);
    out += '\n';
  }
}

void HistogramFamily::observe(LabelValues values, std::chrono::duration<double> taken) {
  const double seconds = taken.count();
  if (!(seconds >= 0)) return;
  std::optional<SeriesKey> key = keyOf(values);
  if (!key) return;
  Series& series = series_[*key];
  // The first bucket whose bound is at least the value; +Inf past the last.
  const auto bucket = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  ++series.buckets[static_cast<std::size_t>(bucket - kDurationBuckets.begin())];
  series.sum += seconds;
  ++series.count;
}

void HistogramFamily::startAtZero() {
  for (const SeriesKey key : declaredKeys()) series_.try_emplace(key);
}

void HistogramFamily::expose(std::string& out) const {
  appendHead(out, "histogram");
  const auto& labels = bucketLabels();
  for (const auto& [key, series] : series_) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < series.buckets.size(); ++i) {
      cumulative += series.buckets[i];
      appendSeries(out, "_bucket", key, labels[i]);
      out += ' ';
      out += std::to_string(cumulative);
      out += '\n';
    }
    appendSeries(out, "_sum", key, {});
    out += ' ';
    appendSampleValue(out, series.sum);
    out += '\n';
    appendSeries(out, "_count", key, {});
    out += ' ';
    out += std::to_string(series.count);
    out += '\n';
  }
}

template <typename Family, typename... Arguments>
Family& MetricsRegistry::add(Arguments&&... arguments) {
  auto family = std::make_unique<Family>(std::forward<Arguments>(arguments)...);
  Family& added = *family;
  families_.push_back(std::move(family));
  return added;
}

CounterFamily& MetricsRegistry::addCounter(MetricName name, std::string_view help, std::vector<Label> labels) {
  return add<CounterFamily>(name, help, std::move(labels));
}

HistogramFamily& MetricsRegistry::addHistogram(MetricName name, std::string_view help, std::vector<Label> labels) {
  return add<HistogramFamily>(name, help, std::move(labels));
}

void MetricsRegistry::addReading(ReadingType type, MetricName name, std::string_view help, MetricReading read) {
  add<ReadingFamily>(type, name, help, std::move(read));
}

void MetricsRegistry::beforeExposition(std::function<void()> refresh) { refreshes_.push_back(std::move(refresh)); }

std::string MetricsRegistry::exposition() {
  for (const std::function<void()>& refresh : refreshes_) refresh();
  std::string out;
  for (const std::unique_ptr<MetricFamily>& family : families_) family->expose(out);
  return out;
}

}  // namespace kelvane
