"""The user reference can't rot: every YAML and SQL example shown in docs/
is a piece of a project under docs/examples/, and `qel validate` and
`qel compile` accept every such project.

    check_docs.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

build, source = sys.argv[1], sys.argv[2]
docs = os.path.join(source, "docs")
examples = os.path.join(docs, "examples")
failures = []

# Every file of the example projects, as text (binary files decode to
# nothing a snippet matches).
example_text = {}
for folder, _, files in os.walk(examples):
    for name in files:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:  # workbooks too (XLSX templates)
            example_text[path] = f.read().decode("utf-8", errors="replace")

fence = re.compile(r"^```(yaml|yml|sql)[^\n]*\n(.*?)^```", re.M | re.S)
for folder, _, files in os.walk(docs):
    if folder.startswith(examples):
        continue
    for name in sorted(files):
        if not name.endswith(".md"):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for match in fence.finditer(text):
            block = match.group(2)
            if not any(block in content for content in example_text.values()):
                line = text.count("\n", 0, match.start()) + 1
                failures.append(f"{os.path.relpath(path, source)}:{line}: this {match.group(1)} example "
                                f"is in no file under docs/examples/")

# Every example project, validated and compiled with the plugins of this
# build, installed from a registry made of them.
work = tempfile.mkdtemp(prefix="qel-docs-")
try:
    plugins = []
    for folder, _, files in os.walk(os.path.join(build, "plugins")):
        for name in files:
            if re.fullmatch(r"qel-(source|format|destination)-[a-z0-9_]+", name):
                plugins.append(os.path.join(folder, name))
    registry = os.path.join(work, "registry")
    subprocess.run([os.path.join(build, "qel-cli", "qel-publish"), registry] + sorted(plugins), check=True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "NO_COLOR": "1",
           "QEL_REGISTRY_URL": os.path.join(registry, "index.json")}
    qel = os.path.join(build, "qel-cli", "qel")
    for name in sorted(os.listdir(examples)):
        project = os.path.join(examples, name)
        if not os.path.isfile(os.path.join(project, "qel_project.yml")):
            continue
        copy = os.path.join(work, name)
        shutil.copytree(project, copy)
        for command in ("validate", "compile"):
            ran = subprocess.run([qel, command, "--project-dir", copy], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if ran.returncode != 0:
                failures.append(f"docs/examples/{name}: `qel {command}` ended with {ran.returncode}:\n"
                                f"{ran.stdout}")
finally:
    shutil.rmtree(work)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
