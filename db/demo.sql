-- Demo content of the blog: Russian articles on programming, their tags and
-- the links between them. Loaded after schema.sql into an empty database.
-- Articles 13 to 15 are drafts (is_active = 0); the tag rust is carried only
-- by a draft, so it never shows among the used tags. Several articles have no
-- preview text, image, keywords or description (NULL).

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

INSERT INTO tag (id, tag, url) VALUES
  (1, 'Go', 'go'),
  (2, 'C++', 'cpp'),
  (3, 'SQL', 'sql'),
  (4, 'Linux', 'linux'),
  (5, 'Алгоритмы', 'algorithms'),
  (6, 'HTTP', 'http'),
  (7, 'Rust', 'rust');

-- 1: go-context-cancel
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  1, 'go-context-cancel', '2025-11-18 09:30:00',
  'Отмена операций в Go через context',
  '<p>Сервер принял запрос, пошёл в базу, а клиент тем временем закрыл вкладку. Если ничего не сделать, запрос к базе доработает до конца, и его результат никто не увидит. В Go для этого есть <code>context.Context</code> — объект, через который вызывающий код сообщает вызываемому: «хватит, больше не нужно».</p>
<h2>Дерево контекстов</h2>
<p>Контексты образуют дерево. Корень — <code>context.Background()</code>, от него порождаются дочерние контексты с отменой, дедлайном или значением. Отмена родителя отменяет всех потомков, но не наоборот.</p>
<pre><code class="language-go">ctx, cancel := context.WithTimeout(r.Context(), 2*time.Second)
defer cancel()

rows, err := db.QueryContext(ctx, "SELECT id, title FROM article WHERE is_active = 1")
if err != nil {
    return fmt.Errorf("список статей: %w", err)
}
defer rows.Close()</code></pre>
<p>Здесь запрос к базе прервётся в одном из двух случаев: клиент ушёл (отменён <code>r.Context()</code>) или прошло две секунды. Вызов <code>cancel</code> в <code>defer</code> обязателен: он освобождает таймер, даже если всё закончилось раньше.</p>
<h2>Как слушать отмену</h2>
<p>Долгая операция должна сама проверять канал <code>ctx.Done()</code>. Обычно это делают в <code>select</code> рядом с основной работой:</p>
<pre><code class="language-go">for {
    select {
    case &lt;-ctx.Done():
        return ctx.Err() // context.Canceled или context.DeadlineExceeded
    case job := &lt;-jobs:
        if err := process(ctx, job); err != nil {
            return err
        }
    }
}</code></pre>
<h2>Три правила</h2>
<ol>
<li>Контекст — первый аргумент функции и называется <code>ctx</code>.</li>
<li>Контекст не хранят в структурах: он живёт ровно столько, сколько живёт операция.</li>
<li>Через <code>WithValue</code> передают только данные запроса (идентификатор трассировки, пользователь), но не зависимости.</li>
</ol>
<blockquote><p>Если функция может ждать — сеть, диск, блокировку, — она должна принимать контекст.</p></blockquote>
<p>Соблюдение этих правил окупается в первый же инцидент: зависшие запросы перестают копиться, а пул соединений с базой не истощается из-за клиентов, которые давно ушли.</p>',
  'Как context.Context доносит отмену и дедлайны до каждой горутины, и почему его всегда передают первым аргументом.',
  '/img/articles/go-context.svg',
  'Go, context, горутины, отмена, дедлайн',
  'Отмена операций и дедлайны в Go: context.Context на практике',
  1);

-- 2: cpp-expected
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  2, 'cpp-expected', '2025-09-03 18:12:40',
  'std::expected в C++23: ошибки без исключений',
  '<p>В C++ долго было два способа сообщить об ошибке: бросить исключение или вернуть код. Первый дорог на горячем пути и плохо виден в сигнатуре, второй легко проигнорировать. <code>std::expected&lt;T, E&gt;</code> из C++23 хранит либо значение, либо ошибку, и компилятор не даст достать одно, забыв про другое.</p>
<h2>Простой пример</h2>
<pre><code class="language-cpp">#include &lt;expected&gt;
#include &lt;string&gt;

enum class ParseError { kEmpty, kNotANumber, kOverflow };

std::expected&lt;int, ParseError&gt; ParsePort(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseError::kEmpty);
  int port = 0;
  for (char c : s) {
    if (c &lt; ''0'' || c &gt; ''9'') return std::unexpected(ParseError::kNotANumber);
    port = port * 10 + (c - ''0'');
    if (port &gt; 65535) return std::unexpected(ParseError::kOverflow);
  }
  return port;
}</code></pre>
<p>Вызывающий код проверяет результат как булево значение и достаёт содержимое через <code>*</code> или <code>.error()</code>:</p>
<pre><code class="language-cpp">auto port = ParsePort(argv[1]);
if (!port) {
  fmt::print(stderr, "неверный порт: {}\\n", static_cast&lt;int&gt;(port.error()));
  return 1;
}
Listen(*port);</code></pre>
<h2>Монадические операции</h2>
<p>Самое приятное — методы <code>and_then</code>, <code>transform</code> и <code>or_else</code>. Они позволяют выстроить цепочку шагов, каждый из которых может провалиться, без лестницы из <code>if</code>:</p>
<pre><code class="language-cpp">auto config = ReadFile(path)
                  .and_then(ParseToml)
                  .transform([](Toml t) { return Config::From(t); })
                  .or_else([](Error e) { return Defaults(e); });</code></pre>
<h2>Когда что выбирать</h2>
<table>
<thead><tr><th>Ситуация</th><th>Инструмент</th></tr></thead>
<tbody>
<tr><td>Ошибка ожидаема и обрабатывается рядом</td><td><code>std::expected</code></td></tr>
<tr><td>Нарушен инвариант, продолжать бессмысленно</td><td>исключение или <code>std::abort</code></td></tr>
<tr><td>Значения может просто не быть</td><td><code>std::optional</code></td></tr>
</tbody>
</table>
<p>В g++ 12 <code>std::expected</code> уже есть при <code>-std=c++23</code>, так что попробовать можно прямо сегодня.</p>',
  'std::expected наконец дошёл до стандарта. Разбираем, как с ним писать цепочки вызовов и чем он лучше кодов возврата.',
  '/img/articles/cpp-expected.svg',
  'C++23, std::expected, обработка ошибок',
  'std::expected в C++23: значение или ошибка в одном типе',
  1);

-- 3: sql-window-functions
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  3, 'sql-window-functions', '2025-06-21 11:00:00',
  'Оконные функции SQL на живых примерах',
  '<p>Оконная функция считает значение по группе строк, но, в отличие от <code>GROUP BY</code>, не схлопывает их: каждая строка остаётся на месте и получает рядом результат. MariaDB поддерживает оконные функции с версии 10.2, MySQL — с 8.0.</p>
<h2>Последняя статья каждого автора</h2>
<p>Классическая задача «первый в группе» решается через <code>ROW_NUMBER()</code>:</p>
<pre><code class="language-sql">SELECT author, title, publish_time
FROM (
  SELECT author, title, publish_time,
         ROW_NUMBER() OVER (PARTITION BY author ORDER BY publish_time DESC) AS rn
  FROM article
  WHERE is_active = 1
) ranked
WHERE rn = 1;</code></pre>
<h2>Разница с предыдущей строкой</h2>
<p><code>LAG</code> и <code>LEAD</code> заглядывают в соседние строки окна. Например, сколько дней прошло между публикациями:</p>
<pre><code class="language-sql">SELECT title,
       publish_time,
       DATEDIFF(publish_time,
                LAG(publish_time) OVER (ORDER BY publish_time)) AS days_since_previous
FROM article
WHERE is_active = 1
ORDER BY publish_time;</code></pre>
<h2>Накопительный итог</h2>
<pre><code class="language-sql">SELECT day, views,
       SUM(views) OVER (ORDER BY day ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS total
FROM daily_views;</code></pre>
<p>Рамка <code>ROWS BETWEEN ...</code> задаёт, какие строки окна участвуют в расчёте. Без неё для функций с <code>ORDER BY</code> рамка по умолчанию — <code>RANGE</code> от начала до текущей строки, и строки с одинаковым ключом сортировки попадут в сумму вместе.</p>
<ul>
<li><code>ROW_NUMBER</code> — сквозная нумерация без повторов;</li>
<li><code>RANK</code> — одинаковые значения получают один номер, потом пропуск;</li>
<li><code>DENSE_RANK</code> — то же без пропусков.</li>
</ul>',
  'ROW_NUMBER, LAG и накопительные суммы: задачи, которые без оконных функций решаются подзапросами и болью.',
  NULL,
  'SQL, оконные функции, MariaDB, ROW_NUMBER, LAG',
  'Оконные функции SQL: ранжирование, соседние строки и накопительные суммы',
  1);

-- 4: linux-strace
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  4, 'linux-strace', '2025-02-14 22:47:05',
  'strace: что делает процесс на самом деле',
  '<p>Программа зависла, в логах пусто, отладчика на сервере нет. Первое, что стоит сделать, — подключить <code>strace</code> к живому процессу и посмотреть, в каком системном вызове он стоит.</p>
<pre><code class="language-shell">$ sudo strace -p 4121 -f -tt
strace: Process 4121 attached
12:04:31.118230 futex(0x7f3a2c0009d0, FUTEX_WAIT_PRIVATE, 0, NULL
12:04:31.118901 [pid  4125] connect(7, {sa_family=AF_INET, sin_port=htons(3306),
                sin_addr=inet_addr("10.0.0.12")}, 16</code></pre>
<p>Главный поток ждёт на <code>futex</code> — это блокировка или условная переменная. А один из рабочих потоков застрял в <code>connect</code> к порту 3306: база недоступна, и тайм-аута на соединение нет.</p>
<h2>Полезные флаги</h2>
<ul>
<li><code>-f</code> — следить за потоками и дочерними процессами;</li>
<li><code>-tt</code> — время каждого вызова с микросекундами;</li>
<li><code>-T</code> — сколько длился вызов;</li>
<li><code>-e trace=network</code> — только сетевые вызовы, <code>-e trace=file</code> — только файловые;</li>
<li><code>-c</code> — сводная таблица: сколько раз и сколько времени.</li>
</ul>
<h2>Какие файлы открывает программа</h2>
<pre><code class="language-shell">$ strace -f -e trace=openat -o trace.log ./app
$ grep -v ENOENT trace.log | awk ''{print $3}'' | sort -u</code></pre>
<p>Так быстро находится, откуда программа на самом деле читает настройки, — особенно когда путь к файлу относительный и зависит от рабочего каталога.</p>
<blockquote><p>strace замедляет процесс в разы. На нагруженном сервере подключайтесь ненадолго или используйте <code>perf trace</code>.</p></blockquote>',
  'Процесс висит, лог молчит. strace показывает системные вызовы и почти всегда отвечает на вопрос «что он ждёт?».',
  '/img/articles/linux-terminal.svg',
  NULL,
  NULL,
  1);

-- 5: binary-search-bounds
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  5, 'binary-search-bounds', '2024-12-01 10:15:00',
  'Бинарный поиск без ошибок на единицу',
  '<p>Бинарный поиск объясняют за минуту, а пишут правильно с третьей попытки. Почти все ошибки — на единицу: бесконечный цикл, пропущенный последний элемент, выход за границу. Избавиться от них помогает одна привычка: искать на полуинтервале <code>[lo, hi)</code> и держать инвариант.</p>
<h2>Инвариант</h2>
<p>Ищем первый элемент, не меньший <code>x</code>. Договоримся, что всё левее <code>lo</code> меньше <code>x</code>, а всё начиная с <code>hi</code> — не меньше. Изначально <code>lo = 0</code>, <code>hi = n</code>: обе части пусты, и утверждение верно.</p>
<pre><code class="language-cpp">std::size_t LowerBound(const std::vector&lt;int&gt;&amp; a, int x) {
  std::size_t lo = 0, hi = a.size();
  while (lo &lt; hi) {
    std::size_t mid = lo + (hi - lo) / 2;  // без переполнения
    if (a[mid] &lt; x) {
      lo = mid + 1;  // a[mid] и всё левее меньше x
    } else {
      hi = mid;      // a[mid] не меньше x
    }
  }
  return lo;  // lo == hi: граница между частями
}</code></pre>
<p>Каждый шаг строго уменьшает <code>hi - lo</code>, поэтому цикл конечен. Когда <code>lo == hi</code>, неизвестная середина исчезла, и ответ — ровно эта граница. Если все элементы меньше <code>x</code>, получим <code>n</code>, и это тоже осмысленный ответ: «вставлять в конец».</p>
<h2>Поиск по ответу</h2>
<p>Тот же шаблон работает не только для массивов. Нужна лишь монотонная функция: сначала ложь, потом истина. Например, минимальная пропускная способность, при которой очередь успевает разгребаться:</p>
<pre><code class="language-cpp">int lo = 1, hi = 1''000''000;  // hi заведомо достаточно
while (lo &lt; hi) {
  int mid = lo + (hi - lo) / 2;
  if (Fits(mid)) hi = mid; else lo = mid + 1;
}</code></pre>
<h2>Проверка</h2>
<ul>
<li>пустой массив — ответ 0;</li>
<li>все элементы равны <code>x</code> — ответ 0;</li>
<li>все меньше — ответ <code>n</code>;</li>
<li>повторы — ответ указывает на первый из них.</li>
</ul>
<p>Четыре случая в табличном тесте ловят почти все ошибки, которые здесь вообще можно сделать.</p>',
  'Полуинтервалы, инвариант цикла и lower_bound: как написать бинарный поиск один раз и больше к нему не возвращаться.',
  '/img/articles/binary-search.svg',
  'алгоритмы, бинарный поиск, lower_bound, инвариант',
  'Бинарный поиск на полуинтервале: инвариант и типичные ошибки',
  1);

-- 6: http-keep-alive
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  6, 'http-keep-alive', '2024-08-09 07:40:12',
  'Keep-alive в HTTP/1.1: как живёт соединение',
  '<p>В HTTP/1.0 каждое соединение обслуживало один запрос. Установка TCP-соединения стоит целый круг по сети, а с TLS — ещё один или два, поэтому HTTP/1.1 сделал соединения постоянными по умолчанию.</p>
<h2>Кто закрывает</h2>
<p>Любая сторона может попросить закрыть соединение после ответа, отправив <code>Connection: close</code>. Сервер, который закрывает соединение по своей инициативе, обязан сначала дописать ответ целиком:</p>
<pre><code class="language-http">GET /article/http-keep-alive HTTP/1.1
Host: example.org
Connection: close

HTTP/1.1 200 OK
Content-Type: text/html; charset=utf-8
Content-Length: 18234
Connection: close</code></pre>
<h2>Границы сообщений</h2>
<p>Раз соединение не закрывается, клиент должен знать, где кончается тело ответа. Для этого есть ровно два способа: <code>Content-Length</code> или <code>Transfer-Encoding: chunked</code>. Ответ без того и другого читается до закрытия соединения — значит, повторно использовать его уже нельзя.</p>
<h2>Конвейер</h2>
<p>Клиент может отправить несколько запросов подряд, не дожидаясь ответов. Сервер обязан ответить в том же порядке. Браузеры от конвейера отказались из-за неудачных прокси, но серверу всё равно нужно его поддерживать: запросы могут прийти в одном TCP-сегменте.</p>
<pre><code class="language-shell">$ printf ''GET / HTTP/1.1\\r\\nHost: a\\r\\n\\r\\nGET /css/site.css HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n'' \\
    | nc 127.0.0.1 8080</code></pre>
<h2>Простаивающие соединения</h2>
<ol>
<li>Каждое открытое соединение — это дескриптор и буфер в памяти сервера.</li>
<li>Тайм-аут простоя защищает от клиентов, которые открыли соединение и забыли о нём.</li>
<li>Ограничение на число соединений защищает от тех, кто делает это нарочно.</li>
</ol>
<p>Событийный сервер держит десятки тысяч простаивающих соединений за считанные мегабайты: на каждое приходится лишь небольшой буфер и запись в epoll.</p>',
  'Почему браузер не открывает новое TCP-соединение на каждый запрос, кто решает его закрыть и что такое конвейер запросов.',
  NULL,
  'HTTP/1.1, keep-alive, TCP, Connection',
  'Постоянные соединения HTTP/1.1: заголовок Connection, тайм-ауты и конвейер',
  1);

-- 7: go-generics
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  7, 'go-generics', '2024-03-27 16:05:00',
  'Дженерики в Go: полтора года спустя',
  '<p>Параметры типов появились в Go 1.18. Первые месяцы все переписывали на них всё подряд, потом наступило похмелье. Попробую подвести итог: где дженерики действительно упростили код, а где только добавили угловых — то есть квадратных — скобок.</p>
<h2>Где они хороши</h2>
<p>Контейнеры и алгоритмы над ними. Раньше приходилось выбирать между <code>interface{}</code> с приведением типов и генерацией кода. Теперь достаточно одной функции:</p>
<pre><code class="language-go">func Map[T, U any](in []T, f func(T) U) []U {
    out := make([]U, 0, len(in))
    for _, v := range in {
        out = append(out, f(v))
    }
    return out
}

titles := Map(articles, func(a Article) string { return a.Title })</code></pre>
<p>Пакеты <code>slices</code> и <code>maps</code> стандартной библиотеки закрыли большую часть таких нужд.</p>
<h2>Где они лишние</h2>
<ul>
<li>Когда достаточно интерфейса с методами: <code>io.Reader</code> не станет лучше от параметра типа.</li>
<li>Когда тип используется ровно один раз.</li>
<li>Когда ограничение типа превращается в перечисление половины встроенных типов.</li>
</ul>
<blockquote><p>Пишите обычный код. Заводите параметр типа, когда поймали себя на копировании одной и той же функции для разных типов.</p></blockquote>',
  NULL,
  NULL,
  'Go, дженерики, обобщённое программирование',
  NULL,
  1);

-- 8: cpp-coroutines-asio
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  8, 'cpp-coroutines-asio', '2023-11-12 13:20:00',
  'Корутины C++20 и Boost.Asio: сервер без колбэков',
  '<p>Асинхронный код на колбэках читается задом наперёд: сначала что сделать потом, затем что сделать сейчас. Корутины C++20 возвращают коду естественный порядок, а Boost.Asio умеет с ними работать через <code>asio::awaitable</code>.</p>
<h2>Эхо-сервер</h2>
<pre><code class="language-cpp">asio::awaitable&lt;void&gt; Echo(tcp::socket socket) {
  char data[4096];
  for (;;) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(data, n), asio::use_awaitable);
  }
}

asio::awaitable&lt;void&gt; Listen(tcp::acceptor&amp; acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), Echo(std::move(socket)), asio::detached);
  }
}</code></pre>
<p>Каждое соединение — отдельная корутина. Пока она ждёт данных, поток занят другими соединениями. Ошибка чтения приходит исключением <code>boost::system::system_error</code>, и корутина просто завершается.</p>
<h2>Один поток на ядро</h2>
<p>Хорошо масштабируется схема «один <code>io_context</code> на поток»: принятое соединение целиком живёт на одном потоке, и его состоянию не нужны блокировки.</p>
<ol>
<li>Создайте по <code>io_context</code> на каждое ядро.</li>
<li>Принимайте соединения в одном месте и раздавайте их по кругу.</li>
<li>Блокирующие вызовы (драйвер базы данных) уносите в отдельный пул потоков.</li>
</ol>
<h2>Подводные камни</h2>
<ul>
<li>Ссылка на локальную переменную, переданная в другую корутину, переживёт свой кадр только если вы об этом позаботились.</li>
<li><code>co_await asio::post(pool, ...)</code> не переносит корутину в пул — для этого нужен <code>co_spawn</code>.</li>
<li>Исключение из корутины, запущенной с <code>asio::detached</code>, молча теряется.</li>
</ul>',
  'co_await вместо лапши из колбэков: как устроен асинхронный TCP-сервер на Boost.Asio и корутинах C++20.',
  '/img/articles/coroutines.svg',
  'C++20, корутины, Boost.Asio, асинхронность',
  'Асинхронный сервер на корутинах C++20 и Boost.Asio',
  1);

-- 9: mariadb-explain
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  9, 'mariadb-explain', '2023-07-05 08:55:30',
  'Как читать EXPLAIN в MariaDB',
  '<p>Медленный запрос почти всегда медленный по одной из трёх причин: нет подходящего индекса, индекс есть, но не используется, или запрос читает намного больше строк, чем возвращает. <code>EXPLAIN</code> показывает все три.</p>
<pre><code class="language-sql">EXPLAIN SELECT a.id, a.title
FROM article a
JOIN article_tag at ON at.article_id = a.id
WHERE at.tag_id = 3 AND a.is_active = 1
ORDER BY a.publish_time DESC;</code></pre>
<table>
<thead><tr><th>table</th><th>type</th><th>key</th><th>rows</th><th>Extra</th></tr></thead>
<tbody>
<tr><td>at</td><td>ref</td><td>article_tag_tag</td><td>4</td><td>Using temporary; Using filesort</td></tr>
<tr><td>a</td><td>eq_ref</td><td>PRIMARY</td><td>1</td><td>Using where</td></tr>
</tbody>
</table>
<h2>Колонка type</h2>
<p>От лучшего к худшему: <code>const</code>, <code>eq_ref</code>, <code>ref</code>, <code>range</code>, <code>index</code>, <code>ALL</code>. <code>ALL</code> на большой таблице — полный просмотр, и это первое, что стоит исправить.</p>
<h2>Колонка rows</h2>
<p>Оценка числа строк, которые придётся прочитать на этом шаге. Перемножьте значения по всем строкам плана — получите примерный объём работы.</p>
<h2>Колонка Extra</h2>
<ul>
<li><code>Using index</code> — запрос обслужен одним индексом, без чтения строк таблицы;</li>
<li><code>Using filesort</code> — сортировка отдельным проходом;</li>
<li><code>Using temporary</code> — промежуточная временная таблица.</li>
</ul>
<p>На маленьких таблицах <code>filesort</code> безвреден. Чинить его стоит тогда, когда <code>rows</code> измеряется тысячами, — например, составным индексом <code>(is_active, publish_time)</code>.</p>',
  'type, key, rows и Extra: четыре колонки плана запроса, по которым видно, почему запрос медленный.',
  NULL,
  'SQL, MariaDB, EXPLAIN, индексы',
  'План выполнения запроса в MariaDB: разбираем вывод EXPLAIN',
  1);

-- 10: systemd-unit
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  10, 'systemd-unit', '2023-01-19 20:00:00',
  'Свой сервис в systemd за десять минут',
  '<p>Запускать сервер через <code>nohup</code> и <code>screen</code> можно, пока он не упадёт ночью. systemd перезапустит его сам, соберёт вывод в журнал и ограничит права.</p>
<h2>Минимальный unit</h2>
<pre><code class="language-ini"># /etc/systemd/system/blog.service
[Unit]
Description=Blog web server
After=network-online.target mariadb.service
Wants=network-online.target

[Service]
User=blog
WorkingDirectory=/srv/blog/cmd/app
ExecStart=/srv/blog/cmd/app/blog
Restart=on-failure
RestartSec=2

[Install]
WantedBy=multi-user.target</code></pre>
<pre><code class="language-shell">$ sudo systemctl daemon-reload
$ sudo systemctl enable --now blog
$ journalctl -u blog -f</code></pre>
<h2>Ограничения</h2>
<p>Несколько строк в секции <code>[Service]</code> заметно уменьшают ущерб, если сервис взломают:</p>
<pre><code class="language-ini">NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
ReadOnlyPaths=/srv/blog</code></pre>
<p>Команда <code>systemd-analyze security blog</code> оценит, что ещё можно закрыть.</p>',
  'Минимальный unit-файл, перезапуск при падении, журнал и ограничения: всё, что нужно, чтобы сервис пережил перезагрузку.',
  '/img/articles/linux-terminal.svg',
  'Linux, systemd, сервис, unit',
  'Unit-файл systemd для собственного сервиса: минимум и разумные ограничения',
  1);

-- 11: dijkstra-heap
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  11, 'dijkstra-heap', '2022-09-14 08:05:00',
  'Алгоритм Дейкстры с двоичной кучей',
  '<p>Алгоритм Дейкстры находит кратчайшие пути от одной вершины до всех остальных в графе с неотрицательными весами рёбер. Наивная версия работает за <code>O(V²)</code>; с двоичной кучей — за <code>O((V + E) log V)</code>, что для разреженных графов намного лучше.</p>
<h2>Реализация</h2>
<pre><code class="language-cpp">std::vector&lt;long long&gt; Dijkstra(const Graph&amp; g, int source) {
  const long long kInf = std::numeric_limits&lt;long long&gt;::max();
  std::vector&lt;long long&gt; dist(g.size(), kInf);
  using Item = std::pair&lt;long long, int&gt;;  // (расстояние, вершина)
  std::priority_queue&lt;Item, std::vector&lt;Item&gt;, std::greater&lt;&gt;&gt; heap;
  dist[source] = 0;
  heap.push({0, source});
  while (!heap.empty()) {
    auto [d, v] = heap.top();
    heap.pop();
    if (d != dist[v]) continue;  // устаревшая запись
    for (auto [to, w] : g[v]) {
      if (dist[v] + w &lt; dist[to]) {
        dist[to] = dist[v] + w;
        heap.push({dist[to], to});
      }
    }
  }
  return dist;
}</code></pre>
<h2>Без decrease-key</h2>
<p>В учебниках куча умеет уменьшать ключ элемента. <code>std::priority_queue</code> этого не умеет, и не нужно: мы просто кладём вершину ещё раз, а устаревшие записи пропускаем при извлечении. Куча вырастает максимум до <code>E</code> элементов, и асимптотика не меняется.</p>
<h2>Отрицательные веса</h2>
<p>Одно отрицательное ребро ломает главный инвариант: извлечённая из кучи вершина больше не обязательно имеет окончательное расстояние. Для таких графов нужен алгоритм Беллмана — Форда.</p>',
  'Кратчайшие пути от одной вершины за O((V + E) log V): реализация на priority_queue и почему не нужен decrease-key.',
  '/img/articles/graph.svg',
  'алгоритмы, графы, Дейкстра, кратчайший путь',
  'Алгоритм Дейкстры с двоичной кучей на C++',
  1);

-- 12: utf8-in-cpp
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  12, 'utf8-in-cpp', '2022-03-05 12:00:00',
  'UTF-8 в C++: байты, кодовые точки и графемы',
  '<p><code>std::string</code> — это последовательность байтов, а не букв. В UTF-8 кириллическая буква занимает два байта, поэтому <code>std::string("ёжик").size()</code> равно 8, а не 4. Большинство ошибок с русским текстом начинаются с того, что об этом забыли.</p>
<h2>Три уровня</h2>
<ol>
<li><strong>Байты</strong> — то, что хранится в памяти и передаётся по сети.</li>
<li><strong>Кодовые точки</strong> — номера символов Юникода; в UTF-8 от одного до четырёх байтов.</li>
<li><strong>Графемы</strong> — то, что человек считает одним знаком: «й» может быть одной кодовой точкой или двумя.</li>
</ol>
<h2>Обрезать строку</h2>
<p>Резать по байтам нельзя: можно разрезать букву пополам и получить недопустимую последовательность. Продолжающие байты UTF-8 имеют вид <code>10xxxxxx</code>, так что границу легко найти:</p>
<pre><code class="language-cpp">std::string_view TruncateUtf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() &lt;= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut &gt; 0 &amp;&amp; (static_cast&lt;unsigned char&gt;(s[cut]) &amp; 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}</code></pre>
<h2>Регистр и сравнение</h2>
<p><code>std::tolower</code> работает с одним байтом и для кириллицы в UTF-8 бесполезен. Для регистра, сравнения с учётом языка и разбиения на слова берите ICU: <code>icu::UnicodeString::toLower(icu::Locale("ru"))</code>.</p>
<blockquote><p>Храните и передавайте UTF-8, считайте в кодовых точках, показывайте графемами.</p></blockquote>',
  'Почему std::string::size() для слова «ёжик» возвращает 8, и как правильно резать, сравнивать и приводить к нижнему регистру русский текст.',
  NULL,
  NULL,
  'Русский текст в C++: UTF-8, кодовые точки и ICU',
  1);

-- 13: go-errors-wrap (draft)
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  13, 'go-errors-wrap', '2025-12-10 10:00:00',
  'Обёртки ошибок в Go: errors.Is, errors.As и %w',
  '<p>Черновик. Начиная с Go 1.13 ошибку можно завернуть в другую через <code>fmt.Errorf("...: %w", err)</code> и потом искать в цепочке нужную.</p>
<pre><code class="language-go">if errors.Is(err, sql.ErrNoRows) {
    return nil, ErrNotFound
}</code></pre>
<p>Продолжение следует.</p>',
  'Черновик: цепочки ошибок, сравнение по идентичности и типу.',
  NULL,
  NULL,
  NULL,
  0);

-- 14: rust-ownership (draft)
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  14, 'rust-ownership', '2024-05-30 19:30:00',
  'Владение в Rust глазами программиста на C++',
  '<p>Черновик. В C++ правило «один владелец» держится на дисциплине и <code>std::unique_ptr</code>, в Rust его проверяет компилятор.</p>
<pre><code class="language-rust">fn longest&lt;''a&gt;(a: &amp;''a str, b: &amp;''a str) -&gt; &amp;''a str {
    if a.len() &gt;= b.len() { a } else { b }
}</code></pre>',
  'Заметки о том, чем заимствования Rust похожи на ссылки C++ и чем отличаются.',
  '/img/articles/coroutines.svg',
  'Rust, владение, заимствование',
  'Владение и заимствование в Rust для тех, кто пишет на C++',
  0);

-- 15: tcp-backlog (draft)
INSERT INTO article (id, url, publish_time, title, text, preview_text, image, meta_keywords, meta_desc, is_active) VALUES (
  15, 'tcp-backlog', '2021-10-02 09:00:00',
  'Очередь ожидающих соединений и listen backlog',
  '<p>Черновик про <code>somaxconn</code>, SYN-очередь и очередь принятых соединений.</p>',
  NULL,
  NULL,
  NULL,
  NULL,
  0);

INSERT INTO article_tag (article_id, tag_id) VALUES
  (1, 1),
  (1, 6),
  (2, 2),
  (3, 3),
  (4, 4),
  (5, 5),
  (6, 6),
  (6, 4),
  (7, 1),
  (8, 2),
  (8, 6),
  (9, 3),
  (10, 4),
  (11, 5),
  (11, 2),
  (12, 2),
  (12, 5),
  (13, 1),
  (14, 7),
  (14, 2),
  (15, 4),
  (15, 6);
