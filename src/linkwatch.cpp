// SPDX-License-Identifier: BSD-2-Clause
// Link announcements over rtnetlink for the capture interface (see linkwatch.h).
#include "linkwatch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>

bool LinkWatch::open(const char *name, LinkState &now) {
    std::strncpy(name_, name, sizeof name_ - 1);
    static constexpr unsigned GROUPS[] = {RTNLGRP_LINK};
    if (!sock_.open(GROUPS, 0)) return false;
    if (!ask()) {
        const int err = errno;
        sock_.close();
        errno = err;
        return false;
    }
    // The answer is queued by the time send returns; announcements before it are taken too.
    now = LinkState{};
    for (int waits = 0; waits < 10 && !answered_; waits++) {
        LinkState s;
        while (next(s))
            now = s;
        pollfd p{sock_.fd(), POLLIN, 0};
        if (!answered_) (void)poll(&p, 1, 100);
    }
    return true;
}

// RTM_GETLINK: the kernel answers with the link, or ENODEV. By index while one is followed, so
// that a rename missed with lost announcements is not taken for the interface going away.
bool LinkWatch::ask() {
    alignas(nlmsghdr) char req[512] = {}; // the name's padding goes out too
    nlmsghdr *nlh = mnl_nlmsg_put_header(req);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq_;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    asked_index_ = index_;
    if (index_ != 0)
        ifi->ifi_index = index_;
    else
        mnl_attr_put_strz(nlh, IFLA_IFNAME, name_);
    return sock_.ask(nlh);
}

bool LinkWatch::take(const void *msg, LinkState &out) {
    const auto *nlh = static_cast<const nlmsghdr *>(msg);
    if (nlh->nlmsg_seq == seq_ && nlh->nlmsg_pid != 0) answered_ = true;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
        // The answer to ask(): no interface of that name (ENODEV) means it is gone.
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return false;
        const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
        if (e->error != -ENODEV) return false;
        // The interface asked for by index is gone: another may have the name by now.
        if (asked_index_ != 0 && nlh->nlmsg_seq == seq_) {
            index_ = 0;
            (void)ask();
        }
        index_ = 0;
        out = LinkState{};
        return true;
    }
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return false;
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return false;
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    const char *name = nullptr;
    mnl_attr_parse(
        nlh, sizeof(ifinfomsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == IFLA_IFNAME &&
                mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
                *static_cast<const char **>(data) = mnl_attr_get_str(attr);
            return MNL_CB_OK;
        },
        &name);
    const bool ours = name != nullptr && std::strcmp(name, name_) == 0;
    const bool same_index = index_ != 0 && ifi->ifi_index == index_;
    if (nlh->nlmsg_type == RTM_DELLINK) {
        if (!ours && !same_index) return false;
        index_ = 0;
        out = LinkState{};
        return true;
    }
    // The interface followed under another name: renamed, and still the one captured.
    const bool renamed = !ours && same_index && name != nullptr;
    if (!ours && !renamed) return false;
    if (renamed) {
        std::memcpy(renamed_from_, name_, sizeof name_);
        std::snprintf(name_, sizeof name_, "%s", name);
    }
    out.renamed = renamed;
    index_ = ifi->ifi_index;
    out.index = ifi->ifi_index;
    out.type = ifi->ifi_type;
    out.up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_RUNNING) != 0;
    return true;
}

bool LinkWatch::next(LinkState &out) {
    if (!sock_.is_open()) return false;
    for (;;) {
        while (at_ < len_) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): read in place
            const auto *m = reinterpret_cast<const nlmsghdr *>(sock_.data() + at_);
            int left = static_cast<int>(len_ - at_);
            if (!mnl_nlmsg_ok(m, left)) {
                at_ = len_;
                break;
            }
            at_ += NLMSG_ALIGN(m->nlmsg_len);
            if (take(m, out)) return true;
        }
        len_ = at_ = 0;
        int n = 0;
        switch (sock_.next(n)) {
        case route::AnnounceSocket::Heard::datagram:
            len_ = static_cast<size_t>(n);
            break;
        case route::AnnounceSocket::Heard::interrupted:
        case route::AnnounceSocket::Heard::foreign: // another process's: passed over whole
            break;
        case route::AnnounceSocket::Heard::cut:  // what it said is lost
        case route::AnnounceSocket::Heard::lost: // ENOBUFS
            (void)ask();
            break;
        case route::AnnounceSocket::Heard::empty:
        case route::AnnounceSocket::Heard::failed:
            return false; // nothing more for now
        }
    }
}
