"""Prints SQL that adds COUNT generated Russian articles (with tags) to the
benchmark's database: titles and texts drawn from a vocabulary of technical
words in several of their forms, about 2,500 characters of HTML each, the
same every run (a fixed seed)."""

import itertools
import os
import random
import sys

count = int(sys.argv[1])
rng = random.Random(34)

# Words in a few forms each, so the index meets inflection as it would.
STEMS = [
    ("запрос", ["запрос", "запроса", "запросы", "запросов", "запросам", "запросами"]),
    ("кэш", ["кэш", "кэша", "кэшем", "кэши", "кэширование", "кэшировать"]),
    ("база", ["база", "базы", "базе", "базу", "баз", "базами"]),
    ("индекс", ["индекс", "индекса", "индексы", "индексов", "индексом"]),
    ("сервер", ["сервер", "сервера", "серверу", "серверов", "серверами"]),
    ("поток", ["поток", "потока", "потоки", "потоков", "потоками"]),
    ("память", ["память", "памяти", "памятью"]),
    ("очередь", ["очередь", "очереди", "очередей", "очередью"]),
    ("соединение", ["соединение", "соединения", "соединений", "соединением"]),
    ("функция", ["функция", "функции", "функций", "функцию", "функциями"]),
    ("ошибка", ["ошибка", "ошибки", "ошибок", "ошибку", "ошибками"]),
    ("таблица", ["таблица", "таблицы", "таблиц", "таблицу", "таблицами"]),
    ("строка", ["строка", "строки", "строк", "строку", "строками"]),
    ("файл", ["файл", "файла", "файлы", "файлов", "файлами"]),
    ("сеть", ["сеть", "сети", "сетей", "сетью"]),
    ("ядро", ["ядро", "ядра", "ядер", "ядром"]),
    ("тест", ["тест", "теста", "тесты", "тестов", "тестами"]),
    ("шаблон", ["шаблон", "шаблона", "шаблоны", "шаблонов"]),
    ("ёлка", ["ёлка", "ёлки", "елка"]),
    ("писать", ["пишем", "писать", "написали", "напишет"]),
    ("читать", ["читаем", "читать", "прочитали", "читает"]),
    ("хранить", ["хранить", "храним", "хранится", "хранили"]),
    ("строить", ["строить", "строим", "построили", "строится"]),
]
FILLER = ("и в на с по для как что это когда если не но или у из при без над под о "
          "быстро медленно снова всегда почти только ещё уже очень просто сложно").split()
LATIN = ["Go", "C++", "SQL", "Linux", "MariaDB", "Xapian", "HTTP", "TCP", "queries", "threads",
         "cache", "index", "kernel", "mutex", "epoll"]
TAGS = [("Go", "go"), ("C++", "cpp"), ("SQL", "sql"), ("Linux", "linux"), ("Сети", "seti"),
        ("Алгоритмы", "algoritmy"), ("Базы данных", "bazy"), ("Производительность", "perf"),
        ("Тесты", "testy"), ("Память", "pamyat")]


# The bulk of a text: a vocabulary of made-up Russian-looking words with
# endings, drawn by Zipf's law as the words of real texts are.
SYLLABLES = ("ба ве ги до зу ка ле ми но пу ра се ти фо ху ча ше ще бо ва гу де жи зо кро "
             "пла сто тре вры гло дре зна мло скри").split()
ENDINGS = ["", "а", "ы", "ов", "ом", "ами", "ая", "ой", "ие", "ить", "ал", "ет", "ение", "ости"]
VOCABULARY = sorted({"".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))) +
                     rng.choice(ENDINGS) for _ in range(6000)})
rng.shuffle(VOCABULARY)
CUMULATIVE = list(itertools.accumulate(1.0 / (k + 1) for k in range(len(VOCABULARY))))
# The share of the technical words above: DENSE=1 makes nearly every
# article hold every one of them (the worst case for a query).
TECHNICAL = 0.45 if os.environ.get("DENSE") == "1" else 0.03


def word():
    r = rng.random()
    if r < TECHNICAL:
        return rng.choice(rng.choice(STEMS)[1])
    if r < TECHNICAL + 0.02:
        return rng.choice(LATIN)
    if r < 0.5:
        return rng.choice(FILLER)
    return rng.choices(VOCABULARY, cum_weights=CUMULATIVE)[0]


def sentence(n):
    s = " ".join(word() for _ in range(n))
    return s[0].upper() + s[1:] + "."


def q(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "''") + "'"


print("SET NAMES utf8mb4;")
print("INSERT IGNORE INTO tag (id, tag, url) VALUES " +
      ", ".join(f"({1000 + i}, {q(t)}, {q(u)})" for i, (t, u) in enumerate(TAGS)) + ";")
batch = []
tag_rows = []
for i in range(count):
    aid = 100000 + i
    title = sentence(rng.randint(3, 7))[:-1]
    preview = sentence(rng.randint(10, 18))
    paras = ["<p>" + " ".join(sentence(rng.randint(8, 16)) for _ in range(4)) + "</p>"
             for _ in range(5)]
    text = "".join(paras) + "<pre><code>SELECT * FROM t WHERE id = 1;</code></pre>"
    batch.append(f"({aid}, 'gen-{i}', '2015-01-01 00:00:00' + INTERVAL {i} HOUR, {q(title)}, "
                 f"{q(text)}, {q(preview)}, 1)")
    for t in rng.sample(range(len(TAGS)), 2):
        tag_rows.append(f"({aid}, {1000 + t})")
    if len(batch) == 500 or i == count - 1:
        print("INSERT INTO article (id, url, publish_time, title, text, preview_text, is_active) "
              "VALUES " + ", ".join(batch) + ";")
        print("INSERT INTO article_tag (article_id, tag_id) VALUES " + ", ".join(tag_rows) + ";")
        batch, tag_rows = [], []
