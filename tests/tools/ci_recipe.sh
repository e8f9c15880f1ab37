#!/usr/bin/env bash
# The author's guide's CI recipe, run as written: its shell script and the run steps of its
# hosted-CI job, taken from docs/authoring.md ("In CI: ..."), each in a folder laid out as the
# guide says (kit/ with mksetup, BrannockStub.exe and try-setup; payload/; a certificate and key
# named by SIGN_CERT and SIGN_KEY, made here by openssl). Every step of the job runs but the
# package installation, the secrets given to it as the hosted runner would. Each must sign the
# setup, check it and find, under Wine, that the second stage started. Then try-setup on a setup
# with a damaged row: exit code 1, the box's text, no second stage.
#   ci_recipe.sh SOURCE_DIR WORK_DIR HOST_MKSETUP STUB SAMPLE_PAYLOAD_DIR
set -euo pipefail
source_dir=$1 work=$2 mksetup=$3 stub=$4 sample=$5
guide=$source_dir/docs/authoring.md

rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The guide's section and its code blocks of one language, the first one of each.
section=$(awk '/^## In CI/ { on = 1; next } /^## / { on = 0 } on' "$guide")
block() {
  awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && /^```/ { exit } on' <<<"$section"
}
script=$(block sh)
job=$(block yaml)
[ -n "$script" ] || fail "no sh block in the guide's CI section"
[ -n "$job" ] || fail "no yaml block in the guide's CI section"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brannock CI recipe test" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# A folder as the recipe expects it.
lay_out() {
  mkdir -p "$1/kit" "$1/payload"
  cp "$mksetup" "$stub" "$source_dir/scripts/try-setup" "$1/kit/"
  cp "$sample"/* "$1/payload/"
}

# Checks a run's output: a signed setup that checks out and whose second stage started.
check_run() {
  local form=$1 folder=$2 log=$3
  grep -q '^exit code 0$' "$log" || fail "$form: the setup did not end with 0; see $log"
  grep -q '^second stage: started' "$log" || fail "$form: no second stage started; see $log"
  osslsigncode verify -CAfile "$work/cert.pem" -in "$folder/BrannockSetup.exe" >"$log.verify" 2>&1 ||
    fail "$form: the setup's signature does not verify; see $log.verify"
  "$mksetup" -t -q "$folder/BrannockSetup.exe" || fail "$form: the setup does not check out"
  echo "ok: $form"
}

# The shell script, as a file of its own.
lay_out "$work/shell"
printf '%s\n' "$script" >"$work/shell/ci.sh"
(cd "$work/shell" && SIGN_CERT=$work/cert.pem SIGN_KEY=$work/key.pem sh ./ci.sh) \
  >"$work/shell.log" 2>&1 || fail "the shell script failed; see $work/shell.log"
check_run "shell script" "$work/shell" "$work/shell.log"

# The job: its run steps in order, with the job's and each step's environment; the secrets as
# the runner gives them, from the files made above.
lay_out "$work/job"
printf '%s\n' "$job" >"$work/job.yml"
SECRET_SIGN_CERT=$(cat "$work/cert.pem") SECRET_SIGN_KEY=$(cat "$work/key.pem") \
  python3 - "$work/job" "$work/job.yml" >"$work/job.log" 2>&1 <<'EOF' || fail "the job failed; see $work/job.log"
import os, re, subprocess, sys, yaml

folder = sys.argv[1]
with open(sys.argv[2]) as f:
    job = yaml.safe_load(f)
(name, the_job), = job["jobs"].items()

def value(text):
    # ${{ secrets.NAME }} as the runner fills it in.
    return re.sub(r"\$\{\{\s*secrets\.(\w+)\s*\}\}",
                  lambda m: os.environ["SECRET_" + m.group(1)], str(text))

env = dict(os.environ)
env.update({k: value(v) for k, v in the_job.get("env", {}).items()})
ran = []
for step in the_job["steps"]:
    if "run" not in step or step.get("name") == "Packages":
        continue  # actions of the hosted runner; the packages are installed here
    step_env = dict(env)
    step_env.update({k: value(v) for k, v in step.get("env", {}).items()})
    print(f"== step {step.get('name')}", flush=True)
    subprocess.run(["bash", "-e", "-c", step["run"]], cwd=folder, env=step_env, check=True)
    ran.append(step.get("name"))
print("steps run:", ", ".join(ran))
EOF
grep -q '^steps run: Certificate, Build, sign and check, Try under Wine$' "$work/job.log" ||
  fail "the job's steps were not all run; see $work/job.log"
check_run "hosted-CI job" "$work/job" "$work/job.log"

# A damaged row: the box's text, exit code 1, nothing started.
damaged=$work/damaged/BrannockSetup.exe
mkdir -p "$work/damaged"
cp "$work/shell/BrannockSetup.exe" "$damaged"
# A byte of a stored row changed: the first of these files whose bytes stand once in the setup.
offset=$(python3 - "$damaged" "$work/shell/payload" <<'EOF'
import os, sys
data = open(sys.argv[1], "rb").read()
for name in ("Tennamil.txt", "Orbisk.txt", "Brannock.lst", "Quernholt.Zeph_"):
    row = open(os.path.join(sys.argv[2], name), "rb").read()
    if len(row) >= 16 and data.count(row) == 1:
        print(data.find(row) + len(row) // 2)
        break
EOF
)
[ -n "$offset" ] || fail "no stored row found in $damaged"
printf '\xff' | dd of="$damaged" bs=1 seek="$offset" conv=notrunc status=none
status=0
"$work/shell/kit/try-setup" "$damaged" >"$work/damaged.log" 2>&1 || status=$?
[ "$status" = 1 ] || fail "try-setup on a damaged setup: exit $status, not 1; see $work/damaged.log"
grep -q '^exit code 1$' "$work/damaged.log" || fail "damaged: no exit code 1; see $work/damaged.log"
grep -q '^  .*Das Setup ist beschädigt (Tennamil.txt)' "$work/damaged.log" ||
  fail "damaged: the box's text is not shown; see $work/damaged.log"
grep -q '^second stage: not started$' "$work/damaged.log" ||
  fail "damaged: a second stage is said to have started; see $work/damaged.log"
echo "ok: try-setup on a damaged setup"
