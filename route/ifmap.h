// SPDX-License-Identifier: BSD-2-Clause
// The interface map: the firewall's own interface indexes for its networks, from a small text
// file of "PREFIX INDEX" lines, looked up by longest prefix. It stands in for the kernel's
// routing table when tallyd runs beside the firewall, whose networks this host's table does
// not know.
//
// File format, one entry a line:
//   10.0.0.0/24      2     an IPv4 network and the firewall's index of the interface it is on
//   2001:db8:1::/64  2     an IPv6 network
//   192.0.2.7        3     a bare address: a host route (/32, /128)
//   0.0.0.0/0        1     the default routes
//   ::/0             1
// Fields are separated by blanks or tabs; '#' starts a comment, which runs to the end of the
// line; blank lines are skipped. An IPv4 network may leave out its trailing zero octets as
// BSD's netstat prints them (10/8, 192.168.1/24). INDEX is 0 to 65535, what the 16-bit index
// fields of every NetFlow version carry. A prefix with host bits set, or one given twice, is an
// error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class InterfaceMap {
  public:
    // Reads and checks path; false with error set to "PATH: what" or "PATH:LINE: what". The map
    // is left empty then.
    bool load(const char *path, std::string &error);
    // The same for a file's text; name stands for the file in messages.
    bool parse(std::string_view text, std::string_view name, std::string &error);

    // The index of the longest prefix that holds addr (4 bytes when v4, else 16, network
    // order), or -1 when no line covers it. No allocation, no system call.
    int find(const uint8_t *addr, bool v4) const;

    size_t entries() const { return entries_; }

    // Disjoint ranges over a family's whole address space, each with the index of the longest
    // prefix over it (-1: none), sorted by start; first[t] is the last range starting at or
    // below t's first address, for each value t of the address's top 16 bits, so that a
    // lookup searches only the few ranges of its slot.
    template <typename K> struct Ranges {
        std::vector<K> start;
        std::vector<int32_t> index;
        // 65537 slots; empty until built, and for a family with no line.
        std::vector<uint32_t> first;
        int find(K key) const;
    };

  private:
    Ranges<uint32_t> v4_;
    Ranges<unsigned __int128> v6_;
    size_t entries_ = 0;
};
