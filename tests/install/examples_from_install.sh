#!/usr/bin/env bash
# Installs this build as a user would get it and runs examples/ with it,
# outside the source tree, against the PostgreSQL server named by
# QEL_TEST_PG_*: the plugins come from the installed registry into the
# project and are pinned with checksums in qel.lock.
#
#   examples_from_install.sh BUILD_DIR SOURCE_DIR prefix   # cmake --install
#   examples_from_install.sh BUILD_DIR SOURCE_DIR deb      # cpack, dpkg-deb -x
set -euo pipefail
build=$1 source=$2 how=$3

for var in QEL_TEST_PG_HOST QEL_TEST_PG_PORT QEL_TEST_PG_USER QEL_TEST_PG_PASSWORD QEL_TEST_PG_DB QEL_TEST_PG_CA; do
  if [ -z "${!var:-}" ]; then
    echo "$var isn't set: scripts/test starts a PostgreSQL server; by hand, eval \"\$(scripts/peers/postgres start)\"" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/qel-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

case "$how" in
  prefix)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    bin=$work/prefix/bin
    ;;
  deb)
    (cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
    deb=$(ls "$work"/package/qel_*_amd64.deb)
    dpkg-deb -x "$deb" "$work/root"
    bin=$work/root/usr/bin
    ;;
  *)
    echo "usage: $0 BUILD_DIR SOURCE_DIR prefix|deb" >&2
    exit 2
    ;;
esac

# The example project, copied out of the tree; a home with nothing in it.
mkdir -p "$work/home"
cp -r "$source/examples" "$work/shop"
rm -rf "$work/shop/target" "$work/shop/logs" "$work/shop/exports" "$work/shop/qel_deps" "$work/shop/qel.lock"

schema="install_$how"
conninfo="host=$QEL_TEST_PG_HOST port=$QEL_TEST_PG_PORT user=$QEL_TEST_PG_USER dbname=$QEL_TEST_PG_DB sslmode=verify-ca sslrootcert=$QEL_TEST_PG_CA"
PGPASSWORD=$QEL_TEST_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -d "$conninfo" \
  -c "drop schema if exists $schema cascade; create schema $schema; set search_path to $schema" \
  -f "$source/examples/sample_data.sql" >/dev/null 2>&1

cd "$work"
env -i PATH="$bin:/usr/bin:/bin" HOME="$work/home" NO_COLOR=1 \
  SHOP_DB_HOST="$QEL_TEST_PG_HOST" SHOP_DB_PORT="$QEL_TEST_PG_PORT" SHOP_DB_USER="$QEL_TEST_PG_USER" \
  SHOP_DB_NAME="$QEL_TEST_PG_DB" SHOP_DB_SCHEMA="$schema" SHOP_DB_SSLMODE=verify-ca \
  SHOP_DB_SSLROOTCERT="$QEL_TEST_PG_CA" QEL_SECRET_SHOP_DB_PASSWORD="$QEL_TEST_PG_PASSWORD" \
  qel run --project-dir "$work/shop" --profiles-dir "$work/shop" > "$work/console" 2>&1 || {
    cat "$work/console" >&2
    echo "qel run failed" >&2
    exit 1
  }

fail() { echo "$*" >&2; cat "$work/console" >&2; exit 1; }
grep -q "Installed  source plugin \`postgres\`" "$work/console" || fail "postgres wasn't installed from the registry"
grep -q "3 succeeded, 0 failed" "$work/console" || fail "the run didn't succeed"
for file in customers.txt daily_sales_regions.csv daily_sales_products.csv monthly_orders.csv; do
  [ -s "shop/exports/$file" ] || fail "shop/exports/$file wasn't delivered"
done
for plugin in postgres csv delimited; do
  grep -A3 "^  $plugin:" shop/qel.lock | grep -Eq "linux-[a-z0-9_]+: [0-9a-f]{64}" ||
    fail "qel.lock doesn't pin $plugin with a checksum"
done
ls shop/qel_deps/plugins/source/postgres/*/qel-source-postgres >/dev/null || fail "postgres isn't in the project's plugins"
echo "the example project ran from the $how install"
