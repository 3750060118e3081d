// zeq_route: the interface an address is routed out through, asked of the kernel over rtnetlink.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "zeq.h"

namespace {

// Sequence number of the next request; only equality with the echoed value matters.
uint32_t rt_sequence = 0;

// One route answer is a few hundred bytes; the buffer holds any datagram the kernel may send.
alignas(nlmsghdr) char rt_buf[8192];

// The kernel answers a route request while the request is being sent (rtnetlink runs in the
// sender's context), so the answer is already queued when send returns. The bound only matters
// when an answer went missing; 100 ms is far above any scheduling delay yet short enough that a
// burst of captured frames is not held up for seconds.
constexpr long answer_wait_ms = 100;

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Builds the route request for host in rt_buf; af is the wire family (2 IPv4, else IPv6).
nlmsghdr *build_request(const pf_addr *host, int af, uint32_t seq) {
    nlmsghdr *nlh = mnl_nlmsg_put_header(rt_buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    const bool v4 = af == PFSYNC_AF_INET;
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = v4 ? 32 : 128;
    mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, host->addr8);
    return nlh;
}

// The output interface of a route answer, 0 when it names none (blackhole, unreachable...).
int answer_index(const nlmsghdr *nlh) {
    uint32_t oif = 0;
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                *static_cast<uint32_t *>(data) = mnl_attr_get_u32(attr);
            return MNL_CB_OK;
        },
        &oif);
    return oif > 0x7fffffff ? 0 : static_cast<int>(oif);
}

// Reads until the answer to (seq, portid) arrives; other messages are skipped. -1: no answer.
int read_answer(mnl_socket *nl, uint32_t seq, uint32_t portid) {
    const long deadline = now_ms() + answer_wait_ms;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, rt_buf, sizeof rt_buf);
        if (n < 0 && errno == EINTR && now_ms() < deadline) continue;
        if (n <= 0) return -1;
        int left = static_cast<int>(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(rt_buf); mnl_nlmsg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            // Exact comparison: libmnl's own check lets any sequence through when ours is 0.
            if (nlh->nlmsg_seq != seq || nlh->nlmsg_pid != portid) continue;
            if (nlh->nlmsg_type == NLMSG_ERROR) return 0;
            if (nlh->nlmsg_type == RTM_NEWROUTE && nlh->nlmsg_len >= mnl_nlmsg_size(sizeof(rtmsg)))
                return answer_index(nlh);
        }
        if (now_ms() >= deadline) return -1;
    }
}

} // namespace

uint32_t zeq_rt_sequence() { return rt_sequence; }

int resolve_interface(const pf_addr *host, int af) {
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr) return 0;
    int result = 0;
    const uint32_t seq = rt_sequence;
    const timeval wait{0, answer_wait_ms * 1000};
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0 &&
        setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0) {
        const uint32_t portid = mnl_socket_get_portid(nl);
        const nlmsghdr *nlh = build_request(host, af, seq);
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0) {
            const int idx = read_answer(nl, seq, portid);
            if (idx > 0) result = idx;
        }
    }
    ++rt_sequence;
    mnl_socket_close(nl);
    return result;
}
