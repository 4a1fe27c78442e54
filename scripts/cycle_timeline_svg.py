#!/usr/bin/env python3
"""Draws one synchronisation cycle as an SVG timeline, per stream, from the
trace that quorlin_cycle_trace prints (see checker/tape_library.h): the
waits and the streams each reported ready, every frame from its fetch to its
give-back, and the set returned. Reads the trace on standard input, writes the
SVG on standard output; only the first cycle is drawn."""
import sys
from xml.sax.saxutils import escape

COLUMN, ROW, LEFT, TOP = 64, 56, 96, 64


def parse(lines):
    """Columns of the timeline: one per wait, fetch, give-back and set."""
    columns, streams = [], set()
    for line in lines:
        words = line.split()
        if not words:
            continue
        kind = words[0]
        if kind == 'wait':
            if len(words) > 2 and words[2] == 'failed':
                break
            columns.append({'kind': 'wait', 'number': int(words[1]), 'ready': [], 'dead': [],
                            'timeout': len(words) > 2})
        elif kind in ('ready', 'dead') and columns and columns[-1]['kind'] == 'wait':
            columns[-1][kind].append(int(words[1]))
            streams.add(int(words[1]))
        elif kind == 'fetch':
            columns.append({'kind': 'fetch', 'stream': int(words[1]), 'what': ' '.join(words[2:])})
            streams.add(int(words[1]))
        elif kind == 'give-back':
            columns.append({'kind': 'give-back', 'stream': int(words[1]), 'stamp': words[2],
                            'failed': len(words) > 3})
        elif kind == 'set':
            columns.append({'kind': 'set', 'stamp': words[1]})
            break
    return columns, sorted(streams)


def draw(columns, streams):
    width = LEFT + COLUMN * len(columns) + 40
    height = TOP + ROW * len(streams) + 64
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>']

    def x_of(index):
        return LEFT + COLUMN * index + COLUMN // 2

    def y_of(stream):
        return TOP + ROW * streams.index(stream) + ROW // 2

    for stream in streams:
        y = y_of(stream)
        out.append(f'<text x="8" y="{y + 4}">stream {stream}</text>')
        out.append(f'<line x1="{LEFT}" y1="{y}" x2="{width - 30}" y2="{y}" stroke="#bbb"/>')

    held = {}  # stream -> (column index of its fetch, timestamp)
    bars = []
    for index, column in enumerate(columns):
        x = x_of(index)
        if column['kind'] == 'wait':
            label = f'wait {column["number"]}' + (' (time-out)' if column['timeout'] else '')
            out.append(f'<line x1="{x}" y1="{TOP - 14}" x2="{x}" y2="{TOP + ROW * len(streams)}" '
                       'stroke="#4a6fa5" stroke-dasharray="4 3"/>')
            out.append(f'<text x="{x}" y="{TOP - 20}" text-anchor="middle" fill="#4a6fa5">{escape(label)}</text>')
            for stream in column['ready']:
                y = y_of(stream)
                out.append(f'<polygon points="{x - 7},{y + 8} {x + 7},{y + 8} {x},{y - 6}" fill="#4a6fa5"/>')
            for stream in column['dead']:
                y = y_of(stream)
                out.append(f'<circle cx="{x}" cy="{y}" r="6" fill="#c0392b"/>')
        elif column['kind'] == 'fetch':
            stream, what = column['stream'], column['what']
            if what.isdigit():
                held[stream] = (index, what)
            else:
                y = y_of(stream)
                out.append(f'<text x="{x}" y="{y - 12}" text-anchor="middle" fill="#888">{escape(what)}</text>')
        elif column['kind'] == 'give-back':
            start, stamp = held.pop(column['stream'])
            bars.append((column['stream'], start, index, stamp, 'back'))
        elif column['kind'] == 'set':
            for stream, (start, stamp) in held.items():
                bars.append((stream, start, index, stamp, 'set'))
            out.append(f'<rect x="{x - 24}" y="{TOP + 4}" width="48" height="{ROW * len(streams) - 8}" rx="6" '
                       'fill="none" stroke="#2e7d32" stroke-width="2"/>')
            out.append(f'<text x="{x}" y="{TOP - 20}" text-anchor="middle" fill="#2e7d32">set {column["stamp"]}</text>')
            held = {}

    for stream, start, end, stamp, fate in bars:
        y = y_of(stream)
        x0, x1 = x_of(start) - 20, x_of(end) + (0 if fate == 'back' else 20)
        colour = '#2e7d32' if fate == 'set' else '#9e9e9e'
        out.append(f'<rect x="{x0}" y="{y - 9}" width="{x1 - x0}" height="18" rx="4" fill="{colour}" opacity="0.85"/>')
        out.append(f'<text x="{x0 + 6}" y="{y + 4}" fill="white" font-weight="bold">{escape(stamp)}</text>')
        if fate == 'back':
            out.append(f'<path d="M{x1 - 6},{y - 6} L{x1 + 6},{y + 6} M{x1 + 6},{y - 6} L{x1 - 6},{y + 6}" '
                       'stroke="#333" stroke-width="2"/>')

    axis_y = TOP + ROW * len(streams) + 12
    out.append(f'<text x="{LEFT}" y="{axis_y}" fill="#666">the calls in the order the cycle makes them \u2192</text>')
    legend_y = TOP + ROW * len(streams) + 44
    out.append(f'<polygon points="{LEFT},{legend_y + 4} {LEFT + 12},{legend_y + 4} {LEFT + 6},{legend_y - 8}" '
               'fill="#4a6fa5"/>')
    out.append(f'<text x="{LEFT + 18}" y="{legend_y + 2}">POLLIN at the wait</text>')
    out.append(f'<rect x="{LEFT + 160}" y="{legend_y - 9}" width="30" height="14" rx="3" fill="#9e9e9e"/>')
    out.append(f'<text x="{LEFT + 196}" y="{legend_y + 2}">frame held from its fetch (timestamp) to its give-back (×)</text>')
    out.append(f'<rect x="{LEFT + 560}" y="{legend_y - 9}" width="30" height="14" rx="3" fill="#2e7d32"/>')
    out.append(f'<text x="{LEFT + 596}" y="{legend_y + 2}">frame of the set returned</text>')
    out.append('</svg>')
    return '\n'.join(out) + '\n'


def main():
    columns, streams = parse(sys.stdin.read().splitlines())
    if not columns:
        sys.exit('cycle_timeline_svg: no cycle in the trace')
    sys.stdout.write(draw(columns, streams))


if __name__ == '__main__':
    main()
