"""Times Python's Jinja2 on the same template as jinja_render_bench.cc:
compile once, render many. Run with Debian's interpreter:
  /usr/bin/python3 bench/jinja_render_bench.py
"""
import pathlib
import timeit

import jinja2

source = (pathlib.Path(__file__).parent / "jinja_render_bench.sql.j2").read_text()
env = jinja2.Environment(undefined=jinja2.StrictUndefined, keep_trailing_newline=True)
template = env.from_string(source)
output = template.render()
runs = 200
seconds = min(timeit.repeat(template.render, number=runs, repeat=5)) / runs
print(f"jinja2 render: {seconds * 1e6:.1f} us per render, {len(output)} bytes of output")
