"""The Python package installed by cmake --install, and the Debian packages
that cpack makes: lintian reports no errors or warnings on any of them, the
libraries are in the multiarch directory, and each one unpacked alone with
dpkg-deb -x works as installed."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

SAMPLE = SOURCE_DIR / "samples" / "hello.iso2022kr"
DECODE_SAMPLE = ("import sys, icv; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read()"
                 ".decode('iso2022_kr_icv').encode('utf-16-le')); print(icv.__file__, file=sys.stderr)")


def run(*args, **kw):
    kw.setdefault("timeout", 600)
    done = subprocess.run([str(a) for a in args], capture_output=True, **kw)
    assert done.returncode == 0, (args, done.stdout.decode(errors="replace")[-2000:],
                                  done.stderr.decode(errors="replace")[-2000:])
    return done


def python_in(site, *args):
    """Debian's interpreter with only site added to its path."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    return run("/usr/bin/python3", "-c", *args, env=env, cwd="/")


def cache_value(name):
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    return next(line.split("=", 1)[1] for line in cache.splitlines() if line.split(":", 1)[0] == name)


VERSION_OF_DISTRIBUTION = "import importlib.metadata as m; print(m.version('icv'))"


def site_dir(prefix):
    return run(sys.executable, SOURCE_DIR / "python" / "site_dir.py", prefix).stdout.decode().strip()


def test_cmake_install_puts_the_package_in_the_site_directory(tmp_path, icvconv):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
    site = prefix / site_dir(cache_value("CMAKE_INSTALL_PREFIX"))
    done = python_in(site, DECODE_SAMPLE, SAMPLE)
    assert done.stdout == icvconv(SAMPLE.read_bytes())
    assert done.stderr.decode().strip() == str(site / "icv" / "__init__.py")
    assert python_in(site, VERSION_OF_DISTRIBUTION).stdout.decode().strip() == cache_value("CMAKE_PROJECT_VERSION")


@pytest.fixture(scope="module")
def debian_packages(tmp_path_factory):
    """cpack's packages of a tree configured for /usr, as a system package
    is; the tree is kept in the build directory so that later runs only
    rebuild what changed."""
    for tool in ("cpack", "dpkg-deb", "lintian", "dpkg-shlibdeps", "dpkg-architecture"):
        if shutil.which(tool) is None:
            pytest.skip(tool + " is not installed")
    tree = BUILD_DIR / "python-package-tree"
    run("cmake", "-S", SOURCE_DIR, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_INSTALL_PREFIX=/usr", "-DICV_BUILD_TESTS=OFF", "-DICV_BUILD_BENCH=OFF", "-DICV_WERROR=ON")
    # No more jobs than tools/test.sh was asked for, and at most 4 beside
    # the other tests.
    jobs = min(4, int(os.environ.get("ICV_JOBS") or 4))
    run("cmake", "--build", tree, "-j", str(jobs))
    out = tmp_path_factory.mktemp("debs")
    run("cpack", "--config", tree / "CPackConfig.cmake", "-G", "DEB", "-B", out)
    debs = {run("dpkg-deb", "-f", d, "Package").stdout.decode().strip(): d for d in out.glob("*.deb")}
    assert sorted(debs) == ["iso2022kr-icv", "iso2022kr-icv-dev", "python3-icv"]
    return debs


def unpack(deb, into):
    run("dpkg-deb", "-x", deb, into)
    return into / "usr"


@pytest.fixture(scope="module")
def libdir(debian_packages):
    """The multiarch directory under /usr, as the packages must use it."""
    return "lib/" + run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.decode().strip()


def test_lintian_reports_no_errors_or_warnings(debian_packages):
    done = subprocess.run(["lintian", "--fail-on", "error,warning", *map(str, debian_packages.values())],
                          capture_output=True, timeout=600)
    report = done.stdout.decode(errors="replace")
    found = [line for line in report.splitlines() if line.startswith(("E:", "W:"))]
    assert done.returncode == 0 and not found, report


def test_packages_have_no_maintainer_scripts_and_are_hardened(debian_packages, tmp_path):
    """Nothing here is on the linker's path, so nothing calls ldconfig; the
    binaries are bound at load with read-only relocations, and those that
    copy into buffers of a size the compiler knows call the checked
    functions (_FORTIFY_SOURCE)."""
    for name, deb in debian_packages.items():
        control = tmp_path / name
        run("dpkg-deb", "-e", deb, control)
        assert sorted(p.name for p in control.iterdir()) == ["control", "md5sums"], name
    usr = unpack(debian_packages["iso2022kr-icv"], tmp_path / "runtime")
    binaries = [usr / "bin" / "icvconv", *sorted(usr.glob("lib/*/icv/*.so")), *sorted(usr.glob("lib/*/icv/gconv/*.so")),
                *sorted(usr.glob("lib/*/iconv/*.so*"))]
    assert len(binaries) == 7
    for binary in binaries:
        dynamic = run("readelf", "-d", "-l", "-W", binary).stdout.decode()
        assert "GNU_RELRO" in dynamic and "BIND_NOW" in dynamic, binary
    for binary in binaries[:5]:
        symbols = run("readelf", "--dyn-syms", "-W", binary).stdout.decode()
        assert re.search(r" UND __\w+_chk@", symbols), binary


def test_each_package_has_its_documents_and_dependencies(debian_packages, tmp_path):
    version = cache_value("CMAKE_PROJECT_VERSION")
    for name, deb in debian_packages.items():
        files = run("dpkg-deb", "-c", deb).stdout.decode()
        assert "./usr/share/doc/%s/copyright\n" % name in files
        assert "./usr/share/doc/%s/changelog.gz\n" % name in files
        assert run("dpkg-deb", "-f", deb, "Version").stdout.decode().strip() == version
        changelog = unpack(deb, tmp_path / name) / "share" / "doc" / name / "changelog.gz"
        newest = run("gzip", "-dc", changelog).stdout.decode().splitlines()[0]
        assert newest == "%s (%s) unstable; urgency=medium" % (name, version)
    depends = {n: run("dpkg-deb", "-f", d, "Depends").stdout.decode() for n, d in debian_packages.items()}
    assert "libc6" in depends["iso2022kr-icv"] and "libicu" in depends["iso2022kr-icv"]
    assert "libc6" in depends["python3-icv"] and "python3 (<<" in depends["python3-icv"]
    assert "iso2022kr-icv (= " in depends["iso2022kr-icv-dev"]
    files = run("dpkg-deb", "-c", debian_packages["iso2022kr-icv"]).stdout.decode()
    assert "./usr/share/man/man1/icvconv.1.gz\n" in files and "icvconv.1\n" not in files


def test_runtime_package_unpacked_converts(debian_packages, libdir, tmp_path, icvconv):
    usr = unpack(debian_packages["iso2022kr-icv"], tmp_path)
    assert sorted(p.name for p in (usr / libdir / "icv").glob("*.so")) == [
        "iso2022kr_ucs2le.so", "iso2022kr_utf8.so", "ucs2le_iso2022kr.so", "utf8_iso2022kr.so"]
    assert (usr / libdir / "iconv" / "ideo_mapper.so.1").is_file()
    assert not (usr / "lib" / "icv").exists() and not (usr / "lib" / "iconv").exists()
    # From the modules of its own package: nothing to find beside it.
    assert run(usr / "bin" / "icvconv", SAMPLE).stdout == icvconv(SAMPLE.read_bytes())
    env = dict(os.environ, GCONV_PATH=str(usr / libdir / "icv" / "gconv"))
    utf8 = run("iconv", "-f", "ISO-2022-KR-ICV", "-t", "UTF-8", SAMPLE, env=env).stdout
    assert utf8 == icvconv(SAMPLE.read_bytes()).decode("utf-16-le").encode("utf-8")


def test_dev_package_unpacked_builds_a_host(debian_packages, libdir, tmp_path, icvconv):
    usr = unpack(debian_packages["iso2022kr-icv-dev"], tmp_path)
    unpack(debian_packages["iso2022kr-icv"], tmp_path)
    assert (usr / libdir / "libicvhost.a").is_file() and (usr / libdir / "cmake" / "icvhost").is_dir()
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(usr / libdir / "pkgconfig"), PKG_CONFIG_PATH="",
               PKG_CONFIG_SYSROOT_DIR=str(tmp_path))
    moduledir = run("pkg-config", "--variable=moduledir", "icvhost", env=env).stdout.decode().strip()
    assert pathlib.Path(moduledir).resolve() == usr / libdir / "icv"
    assert run("pkg-config", "--modversion", "icvhost", env=env).stdout.decode().strip() == \
        cache_value("CMAKE_PROJECT_VERSION")
    flags = run("pkg-config", "--cflags", "--libs", "icvhost", env=env).stdout.decode().split()
    program = tmp_path / "host"
    run("c++", "-std=c++20", SOURCE_DIR / "tests" / "install" / "consumer" / "consumer.cpp",
        '-DICV_CONSUMER_MODULE_DIR="%s"' % (usr / libdir / "icv"), "-o", program, *flags)
    assert run(program, stdin=SAMPLE.open("rb")).stdout == icvconv(SAMPLE.read_bytes())
    # find_package from the multiarch directory, only from this tree.
    consumer = tmp_path / "consumer-cmake"
    run("cmake", "-S", SOURCE_DIR / "tests" / "install" / "consumer", "-B", consumer, "-DCMAKE_PREFIX_PATH=%s" % usr,
        "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF")
    run("cmake", "--build", consumer)
    cache = (consumer / "CMakeCache.txt").read_text()
    assert "icvhost_DIR:PATH=%s\n" % (usr / libdir / "cmake" / "icvhost") in cache
    assert run(consumer / "consumer", stdin=SAMPLE.open("rb")).stdout == icvconv(SAMPLE.read_bytes())


def test_python_package_unpacked_alone_decodes(debian_packages, tmp_path, icvconv):
    usr = unpack(debian_packages["python3-icv"], tmp_path)
    site = usr / "lib" / "python3" / "dist-packages"
    done = python_in(site, DECODE_SAMPLE, SAMPLE)
    assert done.stdout == icvconv(SAMPLE.read_bytes())
    assert done.stderr.decode().strip() == str(site / "icv" / "__init__.py")
    assert python_in(site, VERSION_OF_DISTRIBUTION).stdout.decode().strip() == cache_value("CMAKE_PROJECT_VERSION")
