#!/usr/bin/env python3
# Prints the windows of the sway that SWAYSOCK names, one a line, fields separated by tabs: the
# container's id, the program's pid, the left, top, width and height of what the window draws
# (logical pixels, the compositor's frame left out), then its title. The size is the program's own
# (its surface's geometry): a container made larger than that shows the surface at its centre.
import json
import subprocess


def views(node):
    if node.get("pid") is not None and node.get("type") in ("con", "floating_con"):
        outer, inner, drawn = node["rect"], node["window_rect"], node["geometry"]
        left = outer["x"] + inner["x"] + max(0, (inner["width"] - drawn["width"]) // 2)
        top = outer["y"] + inner["y"] + max(0, (inner["height"] - drawn["height"]) // 2)
        yield (node["id"], node["pid"], left, top, drawn["width"], drawn["height"],
               node.get("name") or "")
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from views(child)


tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree", "-r"], check=True,
                                 capture_output=True, text=True).stdout)
for view in views(tree):
    print(*view, sep="\t")
