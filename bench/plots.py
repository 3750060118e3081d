# SPDX-License-Identifier: BSD-2-Clause
"""The bench report's figures, drawn with python3-matplotlib (its Agg backend: no display is
needed): the daemon's and the limit's CPU per state against the capture's size, one panel per
mix, and the live runs' loss and CPU against the offered rate. Each figure is a PNG beside the
report, named after it; the functions give the report's Markdown lines that show it (none
without matplotlib: the report then says so in one line, MISSING, and the bench runs on). bench/bench.py imports it."""

import os

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None

MISSING = ("Figures left out: python3-matplotlib is not installed "
           "(`apt-get install -y python3-matplotlib`).")
VERSION_NAME = {5: "v5", 9: "v9", 10: "IPFIX"}
VERSION_COLOUR = {5: "tab:blue", 9: "tab:orange", 10: "tab:green"}
# The daemon under test solid, the one it is compared with (--compare) dashed, the limit dotted.
DAEMON_LINE = {"A": ("-", "o"), "B": ("--", "^")}
LIMIT_LINE = (":", "s")


def _path(report_path, name):
    stem = os.path.splitext(os.path.basename(report_path))[0]
    return os.path.join(os.path.dirname(os.path.abspath(report_path)), "%s-%s.png" % (stem, name))


def _save(fig, report_path, name, alt):
    path = _path(report_path, name)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return ["![%s](%s)" % (alt, os.path.basename(path)), ""]


def _daemon_label(d, v, daemons):
    return "tallyd %s%s" % (d + " " if len(daemons) > 1 else "", VERSION_NAME[v])


def cpu_figure(report_path, results, versions, daemons, mixes, key):
    """CPU time per state (ns) of each daemon and of the limit against the states of the
    capture, a panel per mix; key(v, d) is where a row keeps daemon d's run of version v."""
    if plt is None:
        return []
    mixes = [(m, t) for m, t in mixes if any(r["mix"] == m for r in results)]
    if not mixes:
        return []
    fig, axes = plt.subplots(1, len(mixes), figsize=(6.4 * len(mixes), 4.6), sharey=True,
                             squeeze=False)
    for ax, (mix, title) in zip(axes[0], mixes):
        rows = sorted((r for r in results if r["mix"] == mix), key=lambda r: r["n"])
        ns = [r["n"] for r in rows]
        for v in versions:
            colour = VERSION_COLOUR[v]
            for d in daemons:
                line, marker = DAEMON_LINE[d]
                ax.plot(ns, [1e9 * r[key(v, d)].cpu / r["n"] for r in rows], linestyle=line,
                        marker=marker, color=colour, label=_daemon_label(d, v, daemons))
            line, marker = LIMIT_LINE
            ax.plot(ns, [1e9 * r[("limit", v)].cpu / r["n"] for r in rows], linestyle=line,
                    marker=marker, color=colour, label="limit %s" % VERSION_NAME[v])
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("states in the capture")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("CPU time per state (ns)")
    axes[0][-1].legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1))
    fig.suptitle("File mode: CPU per state (user + sys, best of the runs)", fontsize=11)
    return _save(fig, report_path, "cpu", "CPU per state against the states of the capture") + [
        "*Figure*: the rows of the table above as CPU time per state (CPU s / states), the "
        "daemon%s solid%s, the limit dotted; at 10^4 states the start-up counts." % (
            " under test (A)" if len(daemons) > 1 else "",
            ", the one it is compared with (B) dashed" if len(daemons) > 1 else ""), ""]


def live_figure(report_path, live, daemons):
    """The live runs: states lost (% of those sent) and the daemon's CPU (% of a core) against
    the rate the injector kept, a series per daemon and version."""
    if plt is None:
        return []
    if not live or not live["runs"]:
        return []
    fig, (loss, cpu) = plt.subplots(1, 2, figsize=(12.8, 4.6))
    series = sorted({(r["d"], r["v"]) for r in live["runs"]})
    for d, v in series:
        runs = sorted((r for r in live["runs"] if (r["d"], r["v"]) == (d, v)),
                      key=lambda r: r["achieved"])
        rates = [r["achieved"] for r in runs]
        line, marker = DAEMON_LINE[d]
        style = dict(linestyle=line, marker=marker, color=VERSION_COLOUR[v],
                     label=_daemon_label(d, v, daemons))
        loss.plot(rates, [100 * max(0, r["lost"]) / max(1, r["inj"]["states"]) for r in runs],
                  **style)
        cpu.plot(rates, [100 * r["cpu"] / r["seconds"] for r in runs], **style)
    for ax, what in ((loss, "states lost (% of those sent)"), (cpu, "daemon CPU (% of a core)")):
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.set_xlabel("offered rate (states/s the injector kept)")
        ax.set_ylabel(what)
        ax.grid(True, which="both", alpha=0.3)
    cpu.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1))
    fig.suptitle("Live capture: %d s a rate" % live["seconds"], fontsize=11)
    return _save(fig, report_path, "live", "live loss and CPU against the offered rate") + [
        "*Figure*: the live runs above, *lost* over the states sent and *CPU %% of a core*, "
        "against the rate the injector kept%s." % (
            "; A solid, B dashed" if len(daemons) > 1 else ""), ""]
