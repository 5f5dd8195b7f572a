"""Builds the Python module's native part with the project's own CMake tree,
so that pip compiles the digest with the same per-file instruction sets as
every other build. The version is the CMake project's."""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    cmake_lists = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(pmd5 VERSION ([0-9.]+)", cmake_lists).group(1)


class cmake_build_ext(build_ext):
    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DPMD5_BUILD_TESTS=OFF",
             "-DPMD5_PYTHON=" + sys.executable], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target",
                        "pmd5_python"], check=True)
        built = next((build / "python" / "pmd5").glob("_pmd5*"))
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["pmd5"],
    package_dir={"": "python"},
    package_data={"pmd5": ["__init__.pyi", "pandas.pyi", "py.typed"]},
    ext_modules=[Extension("pmd5._pmd5", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
)
