// Runs the functions of a Qt Test object, or one shard of them, so that ctest can run a long
// window test program side by side in several processes: with QX_TEST_SHARD=i/n only every n-th
// test function from the i-th (in declaration order) runs; without it, all of them. Each shard
// runs initTestCase and cleanupTestCase as the whole program does. Main thread, before any event
// loop.
#pragma once

#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <cstdio>
#include <cstdlib>

namespace qxapptest {

inline bool isTestFunction(const QMetaMethod& method) {
  if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
      method.parameterCount() != 0) {
    return false;
  }
  const QByteArray name = method.name();
  return name != "initTestCase" && name != "cleanupTestCase" && name != "init" &&
         name != "cleanup" && !name.endsWith("_data");
}

inline int execShard(QObject* test, int argc, char** argv) {
  const char* shard = std::getenv("QX_TEST_SHARD");
  if (shard == nullptr || *shard == '\0') {
    return QTest::qExec(test, argc, argv);
  }
  int index = -1;
  int count = 0;
  if (std::sscanf(shard, "%d/%d", &index, &count) != 2 || count < 1 || index < 0 ||
      index >= count) {
    std::fprintf(stderr, "QX_TEST_SHARD must be i/n with 0 <= i < n, not '%s'\n", shard);
    return 2;
  }
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    arguments << QString::fromLocal8Bit(argv[i]);
  }
  const QMetaObject* meta = test->metaObject();
  int seen = 0;
  int chosen = 0;
  for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
    const QMetaMethod method = meta->method(m);
    if (!isTestFunction(method)) {
      continue;
    }
    if (seen++ % count == index) {
      arguments << QString::fromLatin1(method.name());
      ++chosen;
    }
  }
  // Without a function named Qt Test would run them all: a shard with none has nothing to do.
  if (chosen == 0) {
    return 0;
  }
  return QTest::qExec(test, arguments);
}

}  // namespace qxapptest
