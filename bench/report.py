#!/usr/bin/env python3
"""Turns the figures bench/run collected into results.md and results.png.

usage: report.py OUTDIR   (reads runs.tsv, checks.tsv, sizes.tsv, small.tsv, commands.tsv,
keys.tsv and info.txt there)
"""
import csv
import os
import statistics
import sys

out = sys.argv[1]


def table(name):
    with open(os.path.join(out, name), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


info = {}
with open(os.path.join(out, "info.txt")) as f:
    for line in f:
        k, _, v = line.rstrip("\n").partition("=")
        info[k] = v
budget = info["budget"]
budget_bytes = int(info["budget_bytes"])

LABELS = {
    "cat": "cat in > out",
    "cat_sync": "dd conv=fsync",
    "gnu": "GNU default",
    "gnu_p1": "GNU 1 thread",
    "gnu_S": f"GNU -S {budget}",
    "gnu_1c": "GNU 1 core",
    "gnu_2c": "GNU 2 cores --parallel=2",
    "gnu_2c_S": f"GNU 2 cores -S {budget}",
    "merva": "mervapm",
    "merva_m": f"mervapm -m{budget}",
    "merva_1c": "mervapm 1 core",
    "merva_2c": "mervapm 2 cores",
    "merva_2c_m": f"mervapm 2 cores -m{budget}",
}
# The rows that sort within the budget: their peak is shown against it.
EXTERNAL = ("gnu_S", "gnu_2c_S", "merva_m", "merva_2c_m")
ORDER = list(LABELS)

runs = table("runs.tsv")
checks = table("checks.tsv")
sizes = table("sizes.tsv")
small = table("small.tsv")
commands = table("commands.tsv")
keys = table("keys.tsv")

# (workload, size, cmd) -> (median wall s, median peak KiB) over the successful runs
med = {}
failed = set()
groups = {}
for r in runs:
    k = (r["workload"], r["size"], r["cmd"])
    if r["rc"] != "0":
        failed.add(k)
        continue
    groups.setdefault(k, []).append((float(r["wall_s"]), int(r["rss_kib"])))
for k, v in groups.items():
    med[k] = (statistics.median(t for t, _ in v), statistics.median(m for _, m in v), len(v))

workloads = list(dict.fromkeys(s["workload"] for s in sizes))
size_info = {(s["workload"], s["size"]): s for s in sizes}
check = {(c["workload"], c["size"], c["cmd"]): c["status"] for c in checks}
seen = set(k[2] for k in list(med) + list(failed) + [k for k in check if k[1] != "1000l"])
present = [c for c in ORDER if c in seen]
small_t = {(s["workload"], s["cmd"]): float(s["median_s"]) for s in small}
small_method = {s["method"] for s in small}
ncpu = int(info["cpus"].split()[0])


def sizes_of(w):
    return sorted((s for s in sizes if s["workload"] == w), key=lambda s: int(s["bytes"]))


def fmt_t(t):
    return f"{t:.3f}" if t < 10 else f"{t:.2f}"


def mib(kib):
    return kib / 1024


def cell(w, s, c):
    k = (w, s, c)
    if k in med:
        t, m, _ = med[k]
        extra = f" ({m * 1024 / budget_bytes:.2f} of {budget})" if c in EXTERNAL else ""
        return f"{fmt_t(t)} s · {mib(m):.0f} MiB{extra}"
    if k in failed:
        return "failed"
    st = check.get(k)
    return "not timed" if st else "—"


def ratio(a, b):
    return a / b if a is not None and b else None


def t_of(w, s, c):
    return med[(w, s, c)][0] if (w, s, c) in med else None


def m_of(w, s, c):
    return med[(w, s, c)][1] * 1024 if (w, s, c) in med else None


def judged(value, limit, digits=2, suffix=""):
    if value is None:
        return "—"
    mark = "" if limit is None else (" ✓" if value <= limit else " ✗")
    return f"{value:.{digits}f}{suffix}{mark}"


lines = []
add = lines.append
add("# mervapm against GNU sort")
add("")
add(f"Made by `{info['command']}` on {info['date']}: {info['cpus']} CPUs ({info['cpu']}), "
    f"{info['mem']} RAM; {info['gnu']}; mervapm {info['merva']}. "
    f"Medians of {info['runs']} interleaved runs, files in the page cache, wall time from the "
    "shell's clock around `/usr/bin/time -f '%e %M'`, peak memory its maximum resident set size.")
add("")
add("## Times and peak memory")
add("")
head = ["workload", "size", "lines"] + [LABELS[c] for c in present] + ["output check"]
add("| " + " | ".join(head) + " |")
add("|" + "---|" * len(head))
for w in workloads:
    for s in sizes_of(w):
        sz = s["size"]
        parts = []
        for prefix, ok in (("merva", "mervapm = GNU byte for byte"), ("gnu", "GNU variants agree")):
            st = [(c, check[(w, sz, c)]) for c in present
                  if c.startswith(prefix) and c != "gnu" and (w, sz, c) in check]
            bad = [f"{LABELS[c]}: {v}" for c, v in st if v != "same"]
            if st:
                parts.append("; ".join(bad) if bad else ok)
        verdict = "; ".join(parts) or "—"
        row = [w, sz, s["lines"]] + [cell(w, sz, c) for c in present] + [verdict]
        add("| " + " | ".join(row) + " |")
add("")

# Every target as (name, value, limit) per workload, for the tables and the chart.
goals = {}


def goal(w, name, value, limit):
    goals.setdefault(w, []).append((name, value, limit))
    return judged(value, limit)


add("## Targets: the external path, two cores, three keys")
add("")
add("At the largest size of each workload, all ratios from the same interleaved runs. ✓ met, ✗ missed. "
    "mervapm syncs its output before renaming it into place; GNU sort does not. The last column is "
    "the durable copy of the input (`dd conv=fsync`) against GNU: where it is above a target's "
    "ratio, no program that syncs its output could meet that target on this disk.")
add("")
nhead = ["workload", "size",
         f"-m{budget} / in memory (≤ 1.3)",
         f"-m{budget} / GNU -S {budget} (≤ 0.25)",
         "2 cores: mervapm / GNU --parallel=2 (≤ 0.25)",
         f"2 cores -m{budget} / GNU --parallel=2 -S {budget} (≤ 0.25)",
         f"peak / {budget}: -m{budget}; 2 cores -m{budget} [GNU -S; GNU 2 cores -S]",
         "keys3: mervapm / GNU, all CPUs (≤ 0.25)",
         "keys3: 1 core (≤ 0.25)",
         "durable copy / GNU default; / GNU -S; / GNU 2 cores"]
add("| " + " | ".join(nhead) + " |")
add("|" + "---|" * len(nhead))
for w in workloads:
    s = sizes_of(w)[-1]["size"]
    cells = [w, s,
             judged(ratio(t_of(w, s, "merva_m"), t_of(w, s, "merva")), 1.3),
             goal(w, "-m / GNU -S", ratio(t_of(w, s, "merva_m"), t_of(w, s, "gnu_S")), 0.25),
             goal(w, "2 cores / GNU", ratio(t_of(w, s, "merva_2c"), t_of(w, s, "gnu_2c")), 0.25),
             goal(w, "2 cores -m / GNU -S", ratio(t_of(w, s, "merva_2c_m"), t_of(w, s, "gnu_2c_S")), 0.25)]
    peaks = [judged(ratio(m_of(w, s, c), budget_bytes), 1.10) for c in ("merva_m", "merva_2c_m")]
    gpeaks = [judged(ratio(m_of(w, s, c), budget_bytes), None) for c in ("gnu_S", "gnu_2c_S")]
    cells.append("; ".join(peaks) + " [" + "; ".join(gpeaks) + "]")
    if w == "keys3":
        cells.append(goal(w, "keys3 / GNU", ratio(t_of(w, s, "merva"), t_of(w, s, "gnu")), 0.25))
        cells.append(goal(w, "keys3 1 core", ratio(t_of(w, s, "merva_1c"), t_of(w, s, "gnu_1c")), 0.25))
    else:
        cells += ["", ""]
    floors = [ratio(t_of(w, s, "cat_sync"), t_of(w, s, g)) for g in ("gnu", "gnu_S", "gnu_2c")]
    cells.append("; ".join("–" if f is None else f"{f:.2f}" for f in floors))
    add("| " + " | ".join(cells) + " |")
add("")

add("## The external path against in memory, beside GNU's own")
add("")
add(f"At the largest size of each workload: mervapm `-m{budget}` against mervapm in memory, and "
    f"GNU `-S {budget}` against GNU in memory, on all CPUs and on two cores ({info.get('pins', '')}), "
    "medians of the same interleaved runs. The target is mervapm's ratio (≤ 1.3).")
add("")
xhead = ["workload", "size", "mervapm in memory", f"mervapm -m{budget}", "ratio (≤ 1.3)",
         "GNU in memory", f"GNU -S {budget}", "GNU ratio",
         "2 cores: mervapm in memory", f"2 cores: mervapm -m{budget}", "2 cores: ratio (≤ 1.3)",
         "2 cores: GNU", f"2 cores: GNU -S {budget}", "2 cores: GNU ratio"]
add("| " + " | ".join(xhead) + " |")
add("|" + "---|" * len(xhead))


def secs(w, s, c):
    t = t_of(w, s, c)
    return "—" if t is None else f"{fmt_t(t)} s"


for w in workloads:
    s = sizes_of(w)[-1]["size"]
    cells = [w, s]
    for mem, ext, gmem, gext, name in (("merva", "merva_m", "gnu", "gnu_S", "-m / in memory"),
                                       ("merva_2c", "merva_2c_m", "gnu_2c", "gnu_2c_S",
                                        "2 cores: -m / in memory")):
        cells += [secs(w, s, mem), secs(w, s, ext),
                  goal(w, name, ratio(t_of(w, s, ext), t_of(w, s, mem)), 1.3),
                  secs(w, s, gmem), secs(w, s, gext),
                  judged(ratio(t_of(w, s, gext), t_of(w, s, gmem)), None)]
    add("| " + " | ".join(cells) + " |")
add("")

big_rows = {}
big_info = {}
if os.path.exists(os.path.join(out, "big.tsv")):
    for r in table("big.tsv"):
        big_rows.setdefault(r["cmd"], []).append(r)
    with open(os.path.join(out, "big_info.txt")) as f:
        for line in f:
            k, _, v = line.rstrip("\n").partition("=")
            big_info[k] = v
if big_rows:
    bi = big_info
    add(f"## Larger than memory: {bi['big_size']} of rec100 in a {bi['big_cgroup']} memory cgroup")
    add("")
    if "big_made" in bi:
        add(f"Run on {bi['big_made']}.")
        add("")
    nruns = int(bi.get("big_runs", "1"))
    add(f"Each command alone in a fresh memory cgroup (v{bi['big_cgroup_version']}) of "
        f"{bi['big_cgroup']}, the input dropped from the page cache first; GNU once, mervapm and "
        f"the floor {nruns} times, taking turns (the time is the median, the peaks the largest "
        f"of the runs). mervapm takes "
        f"its automatic budget (no `-m`: three quarters of the cgroup, "
        f"{int(bi['big_budget']) >> 20} MiB); GNU gets `-S` at that budget, and half the cgroup "
        "when it is killed for memory there. The I/O floor: `dd` of the input to a copy, then of "
        "the copy to the output with `conv=fsync`.")
    add("")
    add("| command | wall (median; runs) | peak RSS | cgroup peak (page cache included) | OOM kills | exit |")
    add("|---|---|---|---|---|---|")
    names = {"merva_big": "mervapm", "floor_copy": "dd in > copy",
             "floor_out": "dd copy > out conv=fsync"}
    for c in big_rows:
        if c.startswith("gnu_big:"):
            names[c] = f"GNU sort -S {c.split(':')[1]}"
    def summary(rs):  # one row for a command's runs
        peaks = [int(r["cg_peak"]) for r in rs if r["cg_peak"].isdigit()]
        ooms = [int(r["oom_kills"]) for r in rs if r["oom_kills"].isdigit()]
        ok = [float(r["wall_s"]) for r in rs if r["rc"] == "0"]
        return {"wall": statistics.median(ok) if ok and len(ok) == len(rs) else None,
                "walls": [float(r["wall_s"]) for r in rs],
                "rss_kib": max(int(r["rss_kib"]) for r in rs),
                "cg_peak": max(peaks) if peaks else None,
                "oom_kills": sum(ooms) if ooms else "-",
                "rc": ",".join(sorted({r["rc"] for r in rs}))}

    big = {c: summary(rs) for c, rs in big_rows.items()}
    for c, r in big.items():
        peak = f"{r['cg_peak'] / 2**20:.0f} MiB" if r["cg_peak"] is not None else "-"
        wall = f"{r['wall']:.1f} s" if r["wall"] is not None else "–"
        if len(r["walls"]) > 1:
            wall += " (" + ", ".join(f"{t:.1f}" for t in r["walls"]) + ")"
        add(f"| {names.get(c, c)} | {wall} | {r['rss_kib'] / 1024:.0f} MiB "
            f"| {peak} | {r['oom_kills']} | {r['rc']} |")
    add("")

    def bt(c):
        return big[c]["wall"] if c in big else None

    gnu_ok = [c for c in big if c.startswith("gnu_big:") and big[c]["rc"] == "0"]

    # The floor of each round, then their median.
    pairs = [float(a["wall_s"]) + float(b["wall_s"])
             for a, b in zip(big_rows.get("floor_copy", []), big_rows.get("floor_out", []))
             if a["rc"] == "0" and b["rc"] == "0"]
    floor = statistics.median(pairs) if pairs else None
    mr = big.get("merva_big")
    limit = int(bi["big_limit"])
    inside = (mr is not None and mr["rc"] == "0" and mr["oom_kills"] in (0, "-")
              and mr["rss_kib"] * 1024 <= limit)
    st = check.get(("rec100", bi["big_size"], "merva_big"), "not checked")
    add(f"| target | figure |")
    add("|---|---|")
    add(f"| no OOM kill, peak RSS within the cgroup | "
        + ("✓" if inside else "✗")
        + (f" ({mr['rss_kib'] / 1024:.0f} MiB of {limit >> 20} MiB)" if mr else "") + " |")
    add(f"| mervapm / {names[gnu_ok[0]] if gnu_ok else 'GNU'} in the same cgroup (≤ 0.20) | "
        + goal("cgroup", "cgroup: / GNU", ratio(bt("merva_big"), bt(gnu_ok[0]) if gnu_ok else None), 0.20)
        + " |")
    add("| mervapm / I/O floor (≤ 1.5) | "
        + goal("cgroup", "cgroup: / I/O floor", ratio(bt("merva_big"), floor), 1.5)
        + (f" (floor {floor:.1f} s, the median of "
           + ", ".join(f"{t:.1f}" for t in pairs) + " s)" if floor else "") + " |")
    add(f"| output | mervapm = GNU byte for byte: {st} |")
    add("")
    trace = os.path.join(out, "big_trace.txt")
    if os.path.exists(trace):
        phases = {}
        for line in open(trace):
            f = line.split()
            if len(f) >= 5 and f[0] == "mervapm:" and f[-1] == "KiB":
                name = " ".join(f[1:-4])
                if name == "idle":  # the start-up before the first phase: no time worth a row
                    continue
                t, rss = float(f[-4]), int(f[-2])
                p = phases.setdefault(name, [0.0, 0, 0])
                p[0] += t
                p[1] += 1
                p[2] = max(p[2], rss)
        if phases:
            run = bi.get("big_trace_run", "")
            add(("Where mervapm's time went in its median run" + (f" (run {run})" if run else "")
                 + " (`MERVA_TRACE=1`: the time of each phase, summed over "
                "the batches; the RSS when it ended, at most). An input the page cache cannot hold "
                "is read and sorted batch by batch while the batch before it is written, so after "
                "the first batch its reading and sorting are inside \"writing runs\"; \"writing "
                "output\" is the merge, "
                "the output's writing and its sync:"))
            add("")
            add("| phase | time | times entered | RSS at its end, at most |")
            add("|---|---|---|---|")
            for name, (t, n, rss) in phases.items():
                add(f"| {name} | {t:.2f} s | {n} | {rss / 1024:.0f} MiB |")
            add("")

add("## Targets held from before")
add("")
add("At the largest size of each workload. ✓ met, ✗ missed; GNU's own figure in brackets where it "
    "shows the scale. The targets name rec100, text and int; the others are reported beside them.")
add("")
thead = ["workload", "size",
         "mervapm / GNU default (≤ 0.25)",
         "mervapm / cat (≤ 3, rec100, ≥ 8 CPUs) [GNU]; mervapm / durable copy",
         f"mervapm -m{budget} / GNU -S {budget} (≤ 0.33)",
         f"peak of -m{budget} / {budget} (≤ 1.10)",
         "1 core: mervapm / GNU (≤ 0.5)",
         "peak / input (≤ 1.3 rec100, ≤ 1.6 text) [GNU]",
         "growth: time ratio for the data ratio (≤ 1.2 × data) [GNU]",
         "1,000 lines: mervapm / GNU (≤ 2)"]
add("| " + " | ".join(thead) + " |")
add("|" + "---|" * len(thead))
for w in workloads:
    ss = sizes_of(w)
    big = ss[-1]
    s = big["size"]
    nbytes = int(big["bytes"])
    r1 = judged(ratio(t_of(w, s, "merva"), t_of(w, s, "gnu")), 0.25)
    cat_limit = 3 if (w == "rec100" and ncpu >= 8) else None
    r1c = judged(ratio(t_of(w, s, "merva"), t_of(w, s, "cat")), cat_limit, 1)
    g_cat = ratio(t_of(w, s, "gnu"), t_of(w, s, "cat"))
    if g_cat is not None:
        r1c += f" [{g_cat:.1f}]"
    m_sync = ratio(t_of(w, s, "merva"), t_of(w, s, "cat_sync"))
    if m_sync is not None:
        r1c += f"; {m_sync:.1f} of dd conv=fsync"
    r2 = judged(ratio(t_of(w, s, "merva_m"), t_of(w, s, "gnu_S")), 1 / 3)
    r2m = judged(ratio(m_of(w, s, "merva_m"), budget_bytes), 1.10)
    r3 = judged(ratio(t_of(w, s, "merva_1c"), t_of(w, s, "gnu_1c")), 0.5)
    mem_limit = {"rec100": 1.3, "text": 1.6}.get(w)
    r4 = judged(ratio(m_of(w, s, "merva"), nbytes), mem_limit)
    g_mem = ratio(m_of(w, s, "gnu"), nbytes)
    if g_mem is not None:
        r4 += f" [{g_mem:.2f}]"
    if len(ss) >= 2:
        small_s = ss[0]
        data_ratio = nbytes / int(small_s["bytes"])
        gm = ratio(t_of(w, s, "merva"), t_of(w, small_s["size"], "merva"))
        gg = ratio(t_of(w, s, "gnu"), t_of(w, small_s["size"], "gnu"))
        r5 = f"×{data_ratio:.0f} data: " + judged(gm, 1.2 * data_ratio, 1, "×")
        if gg is not None:
            r5 += f" [{gg:.1f}×]"
    else:
        r5 = "— (one size)"
    r6 = judged(ratio(small_t.get((w, "merva")), small_t.get((w, "gnu"))), 2)
    add("| " + " | ".join([w, s, r1, r1c, r2, r2m, r3, r4, r5, r6]) + " |")
add("")

add("## Small files (1,000 lines)")
add("")
SMALL = [("gnu", "GNU -o"), ("merva", "mervapm"), ("gnu_pipe", "GNU to a pipe"),
         ("merva_pipe", "mervapm to a pipe"), ("gnu_dd", "sh: GNU -o + dd conv=fsync"),
         ("merva_sh", "sh: mervapm")]
small_cols = [(c, l) for c, l in SMALL if any(k[1] == c for k in small_t)]
add("| workload | " + " | ".join(l for _, l in small_cols)
    + " | to a pipe / GNU (≤ 1) | into a file / (GNU + dd) (≤ 1) | output check |")
add("|---|" + "---|" * (len(small_cols) + 3))
for w in workloads:
    cells = [f"{small_t[(w, c)] * 1000:.2f} ms" if (w, c) in small_t else "—" for c, _ in small_cols]
    pipe = judged(ratio(small_t.get((w, "merva_pipe")), small_t.get((w, "gnu_pipe"))), 1)
    into = judged(ratio(small_t.get((w, "merva_sh")), small_t.get((w, "gnu_dd"))), 1)
    st = check.get((w, "1000l", "merva"), "not run")
    add(f"| {w} | " + " | ".join(cells) + f" | {pipe} | {into} | {st} |")
add("")
add(f"Median time per run ({', '.join(sorted(small_method))}: "
    + ("`hyperfine -N`, warm-up 10 runs" if "hyperfine" in small_method else "interleaved loops")
    + ").")
add("")

add("## Commands")
add("")
add("`IN` is the data file, `OUT` the output, `WORK` a directory on the same disk; `KEYS` and "
    "`GNUKEYS` are the workload's keys below, `<maxrec>` its longest record (line end counted once). "
    "`LC_ALL=C` is set for every command.")
add("")
for c in commands:
    add(f"- {LABELS[c['cmd']]}: `{c['command']}`")
add("")
add("| workload | data | GNUKEYS | KEYS |")
add("|---|---|---|---|")
DESCR = {
    "rec100": "100-byte records, random printable key in columns 1–10, filler, CR LF",
    "text": "lines of 1–120 random printable characters, whole line as key, LF",
    "short": "lines of 1–16 random printable characters, whole line as key, LF",
    "float": "a float right-aligned in columns 1–24, always with an exponent (1–15 significant "
             "digits, exponent -300..300, e or E), 40 filler, LF",
    "log": "a 23-character timestamp moving 0–2 ms a line, one line in 50 up to 10 s early, "
           "level, 20–120 filler, LF",
    "int": "integer of 1–11 digits right-aligned in columns 1–12 (blanks, optional '-'), 60 filler, LF",
    "multi": "columns 1–8 text from 64 values (descending), 9–11 three letters of either case "
             "(case-insensitive), 12–25 a float (fixed or exponent form), 40 filler, LF",
    "keys3": "300-byte records: columns 1–3 three letters of either case (case-insensitive), "
             "4–9 an integer of -999..999 right-aligned (descending), 10–23 a float, 276 filler, LF",
    "dups": "10-character key from 100 values, 10–90 filler, LF",
}
for k in keys:
    g = k["gnu_keys"] or "(none: whole line)"
    m = k["merva_keys"] or "(none: whole record)"
    add(f"| {k['workload']} | {DESCR.get(k['workload'], '')} | `{g}` | `{m}` |")
add("")
add("Raw figures: `runs.tsv` (every run), `checks.tsv`, `small.tsv`"
    + (", `big.tsv` and `big_trace.txt`" if big_rows else "") + ".")
add("")

chart = os.path.join(out, "results.png")
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 1, figsize=(max(8, 2.2 * len(workloads) + 3), 12), constrained_layout=True)
    width = 0.8 / max(1, len(present))
    colors = plt.get_cmap("tab20")
    xt = []
    for wi, w in enumerate(workloads):
        s = sizes_of(w)[-1]["size"]
        xt.append(f"{w}\n{s}")
        for ci, c in enumerate(present):
            x = wi + (ci - (len(present) - 1) / 2) * width
            k = (w, s, c)
            if k in med:
                axes[0].bar(x, med[k][0], width, color=colors(ci), label=LABELS[c] if wi == 0 else None)
                axes[1].bar(x, mib(med[k][1]), width, color=colors(ci))
    # Times span two orders of magnitude (cat to GNU on one core): a log axis keeps the short
    # bars readable and shows ratios as equal distances.
    axes[0].set_yscale("log")
    tops = [med[(w, sizes_of(w)[-1]["size"], c)][0] for w in workloads for c in present
            if (w, sizes_of(w)[-1]["size"], c) in med]
    if tops:
        axes[0].set_ylim(top=max(tops) * 6)  # room for the legend above the bars
    # Every target of the tables above as figure / limit: at or below 1 it is met.
    gw = [w for w in list(workloads) + ["cgroup"] if w in goals]
    gnames = list(dict.fromkeys(n for w in gw for n, _, _ in goals[w]))
    gwidth = 0.8 / max(1, len(gnames))
    labelled = set()
    for wi, w in enumerate(gw):
        for name, value, limit in goals[w]:
            gi = gnames.index(name)
            x = wi + (gi - (len(gnames) - 1) / 2) * gwidth
            if value is None:
                continue
            v = value / limit
            axes[2].bar(x, v, gwidth, color=colors(gi % 20), hatch="" if v <= 1 else "//",
                        edgecolor="black" if v > 1 else None,
                        label=None if name in labelled else f"{name} (≤ {limit:g})")
            labelled.add(name)
    axes[2].axhline(1, color="black", linewidth=1)
    axes[2].set_xticks(range(len(gw)))
    axes[2].set_xticklabels(gw)
    axes[2].set_ylabel("figure / target (≤ 1 met; hatched: missed)")
    axes[2].grid(axis="y", alpha=0.3)
    axes[2].legend(ncol=3, fontsize="small")
    for ax, yl in zip(axes[:2], ("median wall time (s, log scale)", "peak memory (MiB)")):
        ax.set_xticks(range(len(workloads)))
        ax.set_xticklabels(xt)
        ax.set_ylabel(yl)
        ax.grid(axis="y", which="both", alpha=0.3)
    axes[0].legend(ncol=4, fontsize="small")
    axes[0].set_title(f"mervapm against GNU sort, median of {info['runs']} runs")
    fig.savefig(chart, dpi=110)
    add("![results](results.png)")
except ImportError:
    add("(No chart: matplotlib is not installed; `apt-get install python3-matplotlib`, or "
        "`bench/run --install` as root.)")
    if os.path.exists(chart):
        os.remove(chart)

with open(os.path.join(out, "results.md"), "w") as f:
    f.write("\n".join(lines) + "\n")
