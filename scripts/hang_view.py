"""The hang as a user reads it, from the reference server's record file: the verdict (the
server's, and a local master's) and the blocked threads' stacks merged into one tree.

Used by scripts/demo.py --deadlock; tested by tests/hang_view_test.py.
"""
import json
import os
import re

_HEX = set(b"0123456789abcdefABCDEF")


def decode(text: str) -> str:
    """Undoes the interception library's percent-encoding (trace_codec::decode)."""
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] == 0x25 and i + 2 < len(raw) and raw[i + 1] in _HEX and raw[i + 2] in _HEX:
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def printable(text: str) -> str:
    return "".join(c if c >= " " and c != "\x7f" else f"\\x{ord(c):02x}" for c in text)


def format_ranks(ranks) -> str:
    """Sorted ranks in the records' range notation, "0-3,7" (two in a row too: "2-3").
    Mirrors rank_list::format of components/vostra/rank_list.h."""
    ranks = sorted(set(ranks))
    out, i = [], 0
    while i < len(ranks):
        j = i
        while j + 1 < len(ranks) and ranks[j + 1] == ranks[j] + 1:
            j += 1
        out.append(str(ranks[i]) if j == i else f"{ranks[i]}-{ranks[j]}")
        i = j + 1
    return ",".join(out)


def parse_ranks(text):
    """"0-3,7" or "4,0,2": the ranks written, or None when an item is no rank or rising range.
    Mirrors rank_list::parse of components/vostra/rank_list.h."""
    if not text:
        return []
    out = []
    for item in text.split(","):
        first, dash, last = item.partition("-")
        if not first.isdigit() or (dash and not last.isdigit()) or not first.isascii() or not last.isascii():
            return None
        a, b = int(first), int(last) if dash else int(first)
        if b < a:
            return None
        out.extend(range(a, b + 1))
    return out


def _ranks_text(text) -> str:
    """A record's rank list as this view writes every list; as given when it doesn't parse."""
    ranks = parse_ranks(text) if isinstance(text, str) else None
    return format_ranks(ranks) if ranks is not None else str(text)


def _payload(record):
    try:
        return json.loads(record["payload"])
    except (KeyError, TypeError, ValueError):
        return None


def hang_records(records):
    """From the server's record lines: its own verdicts, the local masters' verdicts, and the
    calls still blocked at the end (reports not withdrawn by a resolution), decoded."""
    server_verdicts, master_verdicts, blocked = [], [], {}
    for r in records:
        if r.get("destination") == "verdict":
            v = _payload(r)
            if isinstance(v, dict):
                server_verdicts.append(v)
            continue
        if r.get("destination") != "deadlock":
            continue
        payload = _payload(r)
        if not isinstance(payload, list):
            continue
        for rec in reversed(payload):  # the local master sends them newest first
            if not isinstance(rec, dict):
                continue
            if "verdict" in rec:
                master_verdicts.append({k: v for k, v in rec.items() if isinstance(v, str)})
                continue
            d = {decode(k): decode(v) for k, v in rec.items() if isinstance(v, str)}
            rank, ident = d.get("rank", "?"), d.get("id", "").split(".")
            thread = ident[1] if len(ident) == 3 else d.get("thread", "")
            seq = int(ident[2]) if len(ident) == 3 and ident[2].isdigit() else -1
            known = blocked.get((rank, thread))
            if d.get("resolved") == "1":
                if known and known[0] <= seq:
                    del blocked[(rank, thread)]
            elif "call" in d and (not known or known[0] <= seq):
                blocked[(rank, thread)] = (seq, d)
    return server_verdicts, master_verdicts, [d for _, d in blocked.values()]


def render_verdict(v, source: str):
    if v.get("resolved") == "1":
        return [f"verdict ({source}): withdrawn, {v.get('verdict')} of ranks {_ranks_text(v.get('ranks'))}: {v.get('detail', '')}"]
    lines = [f"verdict ({source}): {v.get('verdict')}, ranks {_ranks_text(v.get('ranks'))}"]
    for key, value in v.items():
        if key not in ("verdict", "ranks", "detail", "scope", "task", "job"):
            lines.append(f"    {key}: {printable(str(value))}")
    if "detail" in v:
        lines.append(f"    {printable(v['detail'])}")
    return lines


def _short_frame(frame: str) -> str:
    m = re.fullmatch(r"(.*) \((.*):(\d+)\)", frame)
    if m:
        return f"{m[1]} ({os.path.basename(m[2])}:{m[3]})"
    m = re.fullmatch(r"(.*)\+(0x[0-9a-fA-F]+)", frame)
    if m:
        return f"{os.path.basename(m[1])}+{m[2]}"
    return frame


def _call_label(reports) -> str:
    """The blocked call, with what all its ranks share once and what differs per rank."""
    parts, per_rank = [reports[0].get("call", "?")], []
    if all(r.get("wildcard") == "1" for r in reports):
        parts.append("from any source")
    for key in ("peer", "root", "tag", "comm", "requests"):
        values = {r.get(key) for r in reports}
        if values == {None}:
            continue
        if len(values) == 1:
            value = values.pop()
            parts.append("any tag" if key == "tag" and value == "any" else f"{key} {value}")
            continue
        ordered = sorted(reports, key=lambda r: int(r.get("rank", "0")) if r.get("rank", "").isdigit() else 0)
        listed = ", ".join(f"{r.get('rank')}\u2192{r.get(key, '-')}" for r in ordered[:8])
        per_rank.append(f"{key} {listed}" + (", \u2026" if len(ordered) > 8 else ""))
    return " ".join(parts) + "".join(f" \u00b7 {p}" for p in per_rank)


class _Node:
    def __init__(self, label: str):
        self.label, self.children, self.members = label, {}, set()


def merged_stacks(blocked):
    """The blocked threads as a tree of frames, outermost first: ranks that share a stack are
    shown once with their rank list, common outer frames once, a branch where stacks part."""
    root = _Node("")
    groups = {}
    for d in blocked:
        frames = sorted((int(k[5:]), v) for k, v in d.items() if re.fullmatch(r"frame\d+", k))
        path = tuple(_short_frame(v) for _, v in reversed(frames))
        groups.setdefault((path, d.get("call", "?")), []).append(d)
    for (path, call), reports in groups.items():
        members = {(int(r["rank"]) if r.get("rank", "").isdigit() else -1, r.get("id", r.get("thread", ""))) for r in reports}
        node = root
        for key, label in [(f, f) for f in path] + [("\0" + call, _call_label(reports))]:
            node = node.children.setdefault(key, _Node(label))
            node.members |= members
    lines = []

    def ranks_of(node):
        ranks = {r for r, _ in node.members}
        text = format_ranks(ranks)
        return text + (f" ({len(node.members)} threads)" if len(node.members) > len(ranks) else "")

    def render(node, prefix: str, last: bool, top: bool):
        chain = [node]
        while len(chain[-1].children) == 1:
            child = next(iter(chain[-1].children.values()))
            if child.members != node.members:
                break
            chain.append(child)
        head = f"[{ranks_of(node)}] "
        first = "" if top else prefix + ("\u2514\u2500" if last else "\u251c\u2500")
        below = "" if top else prefix + ("  " if last else "\u2502 ")
        lines.append(first + head + printable(chain[0].label))
        for n in chain[1:]:
            lines.append(below + " " * len(head) + printable(n.label))
        children = sorted(chain[-1].children.values(), key=lambda n: (min(n.members), n.label))
        for i, child in enumerate(children):
            render(child, below, i == len(children) - 1, False)

    for tree in sorted(root.children.values(), key=lambda n: (min(n.members), n.label)):
        render(tree, "", True, True)
    return lines


def render_hang(records) -> str:
    """The verdict and the merged stacks of what the server recorded."""
    server_verdicts, master_verdicts, blocked = hang_records(records)
    lines = []
    if server_verdicts:
        lines += render_verdict(server_verdicts[-1], "reference server, across nodes")
    if master_verdicts:
        def essence(v):
            return {k: v for k, v in v.items() if k not in ("scope", "task", "job")}
        if server_verdicts and essence(server_verdicts[-1]) == essence(master_verdicts[-1]):
            lines.append("verdict (local master): the same")
        else:
            lines += render_verdict(master_verdicts[-1], "local master")
    if not server_verdicts and not master_verdicts:
        lines.append("verdict: none (no hang was diagnosed)")
    lines.append("")
    if blocked:
        lines.append(f"blocked calls, merged by stack (outermost frame first), {len(blocked)} thread"
                     f"{'s' if len(blocked) != 1 else ''}:")
        lines += merged_stacks(blocked)
    else:
        lines.append("no call is blocked any more")
    return "\n".join(lines)
