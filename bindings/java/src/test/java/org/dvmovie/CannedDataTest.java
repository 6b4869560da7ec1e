package org.dvmovie;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Every operation on the bundled canned data, each record compared field by
 * field with what the native client prints for the same request, with the
 * library's accessors, and with the canned answer where neither has a field.
 */
class CannedDataTest {
    static final String CANNED = System.getProperty("dvmovie.test.canned");
    static final String CLI = System.getProperty("dvmovie.test.cli");
    static final List<String> TITLES = Arrays.asList(
            "tt0111161", "tt0068646", "tt0468569", "tt0110912", "tt1375666", "tt0133093",
            "tt0903747");

    @BeforeEach
    void canned() {
        Dvmovie.shutdown();
        Dvmovie.setHost(null);
        Dvmovie.setBatchCeiling(0);
        Dvmovie.setCacheTtl(0, 0);
        Dvmovie.useCanned(CANNED);
    }

    /** What the client printed and how it ended. */
    static final class Run {
        final List<String> lines;
        final String stderr;
        final int exit;

        Run(List<String> lines, String stderr, int exit) {
            this.lines = lines;
            this.stderr = stderr;
            this.exit = exit;
        }
    }

    private static Boolean exportOption;
    private static final List<String> RECORD_COMMANDS =
            Arrays.asList("basic", "detail", "basics", "details");

    /**
     * The client run on the same canned data, printing records as the
     * library's export: by default, or with --export where the client prints
     * whole records unless asked.
     */
    static Run cli(String... args) throws IOException, InterruptedException {
        assumeTrue(CLI != null, "the dvmovie client is not built");
        if (exportOption == null) {
            exportOption = run(Collections.singletonList("--help")).lines.stream()
                    .anyMatch(l -> l.trim().startsWith("--export"));
        }
        List<String> command = new ArrayList<>(Arrays.asList("--canned", CANNED));
        if (exportOption && RECORD_COMMANDS.contains(args[0])) command.add("--export");
        command.addAll(Arrays.asList(args));
        return run(command);
    }

    private static Run run(List<String> args) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        command.add(CLI);
        command.addAll(args);
        ProcessBuilder b = new ProcessBuilder(command);
        // In the sanitizer build this JVM runs with the sanitizer runtime
        // preloaded; the client links its own.
        b.environment().remove("LD_PRELOAD");
        Process p = b.start();
        p.getOutputStream().close();
        String out = read(p.getInputStream());
        String err = read(p.getErrorStream());
        int exit = p.waitFor();
        List<String> lines = out.isEmpty()
                ? Collections.<String>emptyList() : Arrays.asList(out.split("\n"));
        return new Run(lines, err.trim(), exit);
    }

    static String read(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] buf = new byte[8192];
        for (int n; (n = in.read(buf)) > 0; ) b.write(buf, 0, n);
        return new String(b.toByteArray(), StandardCharsets.UTF_8);
    }

    static Map<String, Object> answer(String file) throws IOException {
        return Json.object(new String(Files.readAllBytes(Paths.get(CANNED, file)),
                                      StandardCharsets.UTF_8));
    }

    @SuppressWarnings("unchecked")
    static List<Object> answerList(Map<String, Object> answer, String member) {
        Object l = RecordCheck.member(answer, member);
        return l == null ? Collections.emptyList() : (List<Object>) l;
    }

    @ParameterizedTest
    @ValueSource(strings = {"tt0111161", "tt0068646", "tt0468569", "tt0110912", "tt1375666",
                            "tt0133093", "tt0903747"})
    void basicRecordsAreTheClientsRecords(String id) throws Exception {
        BasicRecord r = Dvmovie.getBasic(id, null);
        RecordCheck.withAccessors(r, "dv_basic", 0, -1);
        Run run = cli("basic", id);
        assertEquals(0, run.exit, run.stderr);
        assertEquals(Collections.singletonList(r.toJson()), run.lines);
        RecordCheck.withExport(r, "dv_basic", Json.object(r.toJson()));
        assertEquals(id, r.imdbId());
        assertEquals(200, Dvmovie.lastHttpStatus());
        assertEquals("", Dvmovie.lastError());
    }

    @ParameterizedTest
    @ValueSource(strings = {"tt0111161", "tt0068646", "tt0468569", "tt0110912", "tt1375666",
                            "tt0133093", "tt0903747"})
    void detailRecordsAreTheClientsRecords(String id) throws Exception {
        DetailRecord r = Dvmovie.getDetail(id, null, null);
        RecordCheck.withAccessors(r, "dv_detail", 0, -1);
        Run run = cli("detail", id);
        assertEquals(0, run.exit, run.stderr);
        assertEquals(Collections.singletonList(r.toJson()), run.lines);
        RecordCheck.withExport(r, "dv_detail", Json.object(r.toJson()));

        Map<String, Object> answer = answer("detail-" + id + ".json");
        RecordCheck.withAnswerMembers(r, "dv_detail", answer);
        RecordCheck.withAnswer(r.cast(), "dv_cast", answerList(answer, "casts"));
        RecordCheck.withAnswer(r.pictures(), "dv_picture", answerList(answer, "pictures"));
        RecordCheck.withAnswer(r.providers(), "dv_provider", answerList(answer, "watchProviders"));
        RecordCheck.withAnswer(r.videos(), "dv_video", answerList(answer, "videos"));
    }

    @Test
    void everyFieldHasAWitness() {
        assertEquals(Collections.emptyList(), RecordCheck.unwitnessed());
    }

    @ParameterizedTest
    @EnumSource(Section.class)
    void aSectionReadsItsListsOnly(Section section) throws Exception {
        String id = "tt0111161";  // has entries in every list
        DetailRecord r = Dvmovie.getDetail(id, "de-DE", EnumSet.of(section));
        Run run = cli("detail", id, "--lang", "de-DE", "--sections",
                      section.name().toLowerCase(java.util.Locale.ROOT));
        assertEquals(Collections.singletonList(r.toJson()), run.lines);
        RecordCheck.withAccessors(r, "dv_detail", 0, -1);
        assertEquals(section == Section.CAST, !r.cast().isEmpty());
        assertEquals(section == Section.CAST, !r.related().isEmpty());
        assertEquals(section == Section.PICTURES, !r.pictures().isEmpty());
        assertEquals(section == Section.PROVIDERS, !r.providers().isEmpty());
        assertEquals(section == Section.VIDEOS, !r.videos().isEmpty());
        // A cached copy holds the sections of the fetch that stored it.
        assertEquals(r, Dvmovie.getDetail(id, null, EnumSet.allOf(Section.class)));
    }

    @Test
    void batchesAreTheClientsBatches() throws Exception {
        List<BasicRecord> basics = Dvmovie.getBasics(TITLES);
        Run run = cli(prepend("basics", TITLES));
        assertEquals(run.lines, jsons(basics));
        for (int i = 0; i < basics.size(); i++) {
            RecordCheck.withAccessors(basics.get(i), "dv_basic", i, -1);
        }

        List<DetailRecord> details = Dvmovie.getDetails(TITLES, null);
        run = cli(prepend("details", TITLES));
        assertEquals(run.lines, jsons(details));
        for (int i = 0; i < details.size(); i++) {
            RecordCheck.withAccessors(details.get(i), "dv_detail", i, -1);
        }
        // Batches of two make four requests and the same records.
        Dvmovie.setBatchCeiling(2);
        assertEquals(2, Dvmovie.batchCeiling());
        assertEquals(details, Dvmovie.getDetails(TITLES, EnumSet.noneOf(Section.class)));
        // Every record went into the cache.
        for (String id : TITLES) assertTrue(Dvmovie.cacheState(id).detailFresh(), id);
    }

    @Test
    void translationsAreTheClientsTranslations() throws Exception {
        List<Translation> sets = Dvmovie.getTranslations(TITLES.subList(0, 3), null, null);
        Run run = cli(prepend("translations", TITLES.subList(0, 3)));
        assertEquals(run.lines.size(), sets.size());
        @SuppressWarnings("unchecked")
        List<Object> answer = (List<Object>) Json.parse(new String(
                Files.readAllBytes(Paths.get(CANNED, "translations-batch.json")),
                StandardCharsets.UTF_8));
        for (int i = 0; i < sets.size(); i++) {
            Translation t = sets.get(i);
            RecordCheck.withAccessors(t, "dv_trans", i, -1);
            Map<String, Object> printed = Json.object(run.lines.get(i));
            assertEquals(printed.get("imDbId"), t.imdbId());
            @SuppressWarnings("unchecked")
            List<Map<String, Object>> items = (List<Map<String, Object>>) printed.get("items");
            assertEquals(items.size(), t.items().size());
            for (int k = 0; k < items.size(); k++) {
                TranslationItem item = t.items().get(k);
                Map<String, Object> p = items.get(k);
                assertEquals(Arrays.asList(p.get("title"), p.get("tagLine"), p.get("plot"),
                                           p.get("iso_639_1"), p.get("iso_3166_1")),
                             Arrays.asList(item.title(), item.tagline(), item.plot(),
                                           item.lang(), item.region()));
            }
            @SuppressWarnings("unchecked")
            Map<String, Object> set = (Map<String, Object>) answer.get(i);
            RecordCheck.withAnswer(t.items(), "dv_trans_item", answerList(set, "items"));
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"tt0111161", "tt9999999", "tt90000000001"})
    void isMovieIsTheClientsAnswer(String id) throws Exception {
        assertEquals(cli("is-movie", id).lines, Collections.singletonList(
                String.valueOf(Dvmovie.isMovie(id))));
    }

    @Test
    void failuresCarryTheClientsMessage() throws Exception {
        // A title without a canned file: the canned backend's 404.
        DvmovieException e = assertThrows(DvmovieException.class,
                                          () -> Dvmovie.getBasic("tt0000001", null));
        Run run = cli("basic", "tt0000001");
        assertEquals(10 + e.code().value(), run.exit);
        assertEquals(ResultCode.TRANSPORT, e.code());
        assertEquals("dvmovie: " + e.errorText() + " (status " + e.httpStatus() + ")", run.stderr);
        assertEquals(404, e.httpStatus());
        assertEquals(e.errorText(), Dvmovie.lastError());

        e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasic(null, null));
        assertEquals(ResultCode.ARG, e.code());
        assertEquals("imdb_id required", e.getMessage());
        e = assertThrows(DvmovieException.class,
                         () -> Dvmovie.getDetails(Collections.<String>emptyList(), null));
        assertEquals(ResultCode.ARG, e.code());
        assertEquals("ids required", e.getMessage());
        assertEquals(ResultCode.ARG, assertThrows(DvmovieException.class,
                () -> Dvmovie.getTranslations(null, null, null)).code());

        Dvmovie.shutdown();
        e = assertThrows(DvmovieException.class, () -> Dvmovie.isMovie("tt0111161"));
        assertEquals(ResultCode.NO_BACKEND, e.code());
        assertEquals("no IO backend set", e.errorText());
        assertEquals(0, e.httpStatus());
        assertTrue(e.partialResults().isEmpty());
    }

    @Test
    void theCacheAnswersUntilItIsEmptied() {
        String id = "tt0110912";
        assertFalse(Dvmovie.cacheState(id).present());
        BasicRecord basic = Dvmovie.getBasic(id, null);
        assertEquals(new CacheState(true, true, false), Dvmovie.cacheState(id));
        DetailRecord detail = Dvmovie.getDetail(id, null, null);
        assertEquals(new CacheState(true, true, true), Dvmovie.cacheState(id));

        // Without a working backend the cache still answers, with equal records.
        Dvmovie.useStub();
        assertEquals(basic, Dvmovie.getBasic(id, "fr-FR"));
        assertEquals(detail, Dvmovie.getDetail(id, null, null));
        assertEquals(0, Dvmovie.lastHttpStatus());

        Dvmovie.cacheInvalidate(id);
        assertEquals(new CacheState(false, false, false), Dvmovie.cacheState(id));
        DvmovieException e = assertThrows(DvmovieException.class, () -> Dvmovie.getBasic(id, null));
        assertEquals("transport: stub IO: not implemented (plug in platform backend)",
                     e.errorText());

        Dvmovie.useCanned(CANNED);
        Dvmovie.getBasics(TITLES);
        Dvmovie.cacheClear();
        for (String t : TITLES) assertFalse(Dvmovie.cacheState(t).present(), t);
        assertFalse(Dvmovie.cacheState(null).present());
        Dvmovie.cacheInvalidate(null);
    }

    @Test
    void configurationReadsBack() {
        assertEquals(24, Dvmovie.batchCeiling());
        Dvmovie.setBatchCeiling(5);
        assertEquals(5, Dvmovie.batchCeiling());
        Dvmovie.setBatchCeiling(0);
        assertEquals(24, Dvmovie.batchCeiling());
        assertThrows(IllegalArgumentException.class, () -> Dvmovie.setBatchCeiling(-1));
        // The canned backend reports no headers.
        Dvmovie.getBasic("tt0111161", null);
        assertNull(Dvmovie.lastResponseHeader("Content-Type"));
        assertNull(Dvmovie.lastResponseHeader(null));
    }

    static String[] prepend(String command, List<String> ids) {
        List<String> all = new ArrayList<>();
        all.add(command);
        all.addAll(ids);
        return all.toArray(new String[0]);
    }

    static List<String> jsons(List<?> records) {
        List<String> out = new ArrayList<>();
        for (Object r : records) {
            out.add(r instanceof BasicRecord ? ((BasicRecord) r).toJson()
                                             : ((DetailRecord) r).toJson());
        }
        return out;
    }
}
