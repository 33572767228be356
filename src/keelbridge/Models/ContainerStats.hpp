/*
 * Models one statistics sample as nested records, each with a table that ties JSON keys to members
 * for the codec. The CPU counters are running totals, so a client gets a load figure by
 * subtracting an earlier reading; that is why a sample carries both cpu_stats and precpu_stats,
 * with their times in read and preread. Members declared optional are left out when empty, while a
 * required key has to be there on decoding. The integers have no initializers, so make a record
 * with {} to start from zero.
 */
#pragma once
// One sample of the container statistics stream. Counters are unsigned 64-bit.

#include <chrono>

#include "Models/Codec.hpp"

namespace Models {

struct RESTContainerStats {
  // Used twice in a sample, for the current and the previous reading. With Docker's usual formula,
  // total_usage rising from 200 to 300 while system_cpu_usage rises from 1000 to 2000 on 4 CPUs
  // gives 100 / 1000 * 4 * 100 = 40 percent.
  struct CPUStats {
    struct CPUUsage {
      std::uint64_t total_usage;
      std::uint64_t usage_in_kernelmode;
      std::uint64_t usage_in_usermode;

      bool operator==(const CPUUsage&) const = default;
      static constexpr auto fields = std::tuple{
          required("total_usage", &CPUUsage::total_usage),
          required("usage_in_kernelmode", &CPUUsage::usage_in_kernelmode),
          required("usage_in_usermode", &CPUUsage::usage_in_usermode),
      };
    };
    struct ThrottlingData {
      std::uint64_t throttled_periods;
      std::uint64_t throttled_time;
      std::uint64_t throttling_periods;

      bool operator==(const ThrottlingData&) const = default;
      static constexpr auto fields = std::tuple{
          required("throttled_periods", &ThrottlingData::throttled_periods),
          required("throttled_time", &ThrottlingData::throttled_time),
          required("throttling_periods", &ThrottlingData::throttling_periods),
      };
    };

    CPUUsage cpu_usage;
    // Has to be in the same unit as total_usage, since the percentage divides one difference by
    // the other.
    std::uint64_t system_cpu_usage;
    // Signed, unlike the counters around it: mixed with them in arithmetic, a negative value would
    // turn into a huge unsigned one.
    std::int64_t online_cpus;
    ThrottlingData throttling_data;

    bool operator==(const CPUStats&) const = default;
    static constexpr auto fields = std::tuple{
        required("cpu_usage", &CPUStats::cpu_usage),
        required("system_cpu_usage", &CPUStats::system_cpu_usage),
        required("online_cpus", &CPUStats::online_cpus),
        required("throttling_data", &CPUStats::throttling_data),
    };
  };

  // Each figure may be missing on its own. Without any of them the record is still written, as an
  // empty object, because memory_stats itself is required.
  struct MemoryStats {
    std::optional<std::uint64_t> usage;
    std::optional<std::uint64_t> limit;
    std::optional<std::map<std::string, std::uint64_t>> stats;

    bool operator==(const MemoryStats&) const = default;
    static constexpr auto fields = std::tuple{
        optional("usage", &MemoryStats::usage),
        optional("limit", &MemoryStats::limit),
        optional("stats", &MemoryStats::stats),
    };
  };

  struct NetworkStats {
    std::uint64_t rx_bytes;
    std::uint64_t rx_packets;
    std::uint64_t rx_errors;
    std::uint64_t rx_dropped;
    std::uint64_t tx_bytes;
    std::uint64_t tx_packets;
    std::uint64_t tx_errors;
    std::uint64_t tx_dropped;

    bool operator==(const NetworkStats&) const = default;
    static constexpr auto fields = std::tuple{
        required("rx_bytes", &NetworkStats::rx_bytes),
        required("rx_packets", &NetworkStats::rx_packets),
        required("rx_errors", &NetworkStats::rx_errors),
        required("rx_dropped", &NetworkStats::rx_dropped),
        required("tx_bytes", &NetworkStats::tx_bytes),
        required("tx_packets", &NetworkStats::tx_packets),
        required("tx_errors", &NetworkStats::tx_errors),
        required("tx_dropped", &NetworkStats::tx_dropped),
    };
  };

  struct BlkioStats {
    struct BlkioEntry {
      std::uint64_t major;
      std::uint64_t minor;
      std::string op;
      std::uint64_t value;

      bool operator==(const BlkioEntry&) const = default;
      static constexpr auto fields = std::tuple{
          required("major", &BlkioEntry::major),
          required("minor", &BlkioEntry::minor),
          required("op", &BlkioEntry::op),
          required("value", &BlkioEntry::value),
      };
    };

    // No value drops the key, while an empty list is written as []; the two also compare unequal.
    std::optional<std::vector<BlkioEntry>> io_service_bytes_recursive;

    bool operator==(const BlkioStats&) const = default;
    static constexpr auto fields = std::tuple{
        optional("io_service_bytes_recursive", &BlkioStats::io_service_bytes_recursive),
    };
  };

  struct PidsStats {
    std::optional<std::uint64_t> current;

    bool operator==(const PidsStats&) const = default;
    static constexpr auto fields = std::tuple{
        optional("current", &PidsStats::current),
    };
  };

  std::string id;
  std::string name;
  // The fixed width and UTC mean that, for four-digit years, comparing the strings also compares
  // the times.
  std::string read;     // written with iso8601()
  std::string preread;  // written with iso8601()
  CPUStats cpu_stats;
  // Required even when there was no earlier reading; a zeroed CPUStats{} then makes each
  // difference equal the running total.
  CPUStats precpu_stats;
  MemoryStats memory_stats;
  std::optional<std::map<std::string, NetworkStats>> networks;  // by interface name
  BlkioStats blkio_stats;
  PidsStats pids_stats;

  // UTC ISO 8601 with milliseconds: 2026-01-02T03:04:05.678Z.
  static std::string iso8601(std::chrono::system_clock::time_point time);

  // Takes in the timestamps too, so two samples with the same counters but different read times
  // are unequal.
  bool operator==(const RESTContainerStats&) const = default;
  static constexpr auto fields = std::tuple{
      required("id", &RESTContainerStats::id),
      required("name", &RESTContainerStats::name),
      required("read", &RESTContainerStats::read),
      required("preread", &RESTContainerStats::preread),
      required("cpu_stats", &RESTContainerStats::cpu_stats),
      required("precpu_stats", &RESTContainerStats::precpu_stats),
      required("memory_stats", &RESTContainerStats::memory_stats),
      optional("networks", &RESTContainerStats::networks),
      required("blkio_stats", &RESTContainerStats::blkio_stats),
      required("pids_stats", &RESTContainerStats::pids_stats),
  };
};

}  // namespace Models
