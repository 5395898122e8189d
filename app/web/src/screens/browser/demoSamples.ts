// The questions of the browser demo.
const q = (meta: string, body: string, after = "") =>
  `%%LORVIX-META v=0.1\n${meta.trim()}\n%%END-META\n\n\\begin{question}\n${body.trim()}\n\\end{question}\n${after}`;

export const DEMO_SOURCES: readonly string[] = [
  q(
    `%% id: demo-math-001\n%% type: 单选题\n%% subject: 数学\n%% chapter: 函数/二次函数\n%% difficulty: 35\n%% score: 5\n%% status: published\n%% answer: [B]\n%% year: 2023\n%% points: [二次函数, 图像]\n%% tags: [基础]\n%% source: 2023 模拟卷`,
    `抛物线 $y=-x^2+2$ 的顶点坐标是\\paren\n\\begin{choices}\n\\item $(2,0)$\n\\item* $(0,2)$\n\\item $(0,-2)$\n\\item $(-2,0)$\n\\end{choices}`,
  ),
  q(
    `%% id: demo-math-002\n%% type: 单选题\n%% subject: 数学\n%% chapter: 集合\n%% difficulty: 20\n%% score: 5\n%% status: published\n%% answer: [C]\n%% tags: [基础]`,
    `已知 $A=\\{1,2\\}$，$B=\\{2,3\\}$，则 $A\\cap B=$\\paren\n\\begin{choices}\n\\item $\\{1\\}$\n\\item $\\{3\\}$\n\\item* $\\{2\\}$\n\\item $\\{1,2,3\\}$\n\\end{choices}`,
  ),
  q(
    `%% id: demo-math-003\n%% type: 多选题\n%% subject: 数学\n%% chapter: 函数/指数函数\n%% difficulty: 62\n%% score: 6\n%% status: published\n%% answer: [A, D]\n%% year: 2024\n%% points: [指数函数]\n%% tags: [易错]\n%% source: 2024 高考`,
    `下列函数在 $\\mathbb{R}$ 上单调递增的是\\paren\n\\begin{choices}\n\\item* $y=2^x$\n\\item $y=\\left(\\tfrac12\\right)^x$\n\\item $y=-x$\n\\item* $y=x^3$\n\\end{choices}`,
  ),
  q(
    `%% id: demo-math-004\n%% type: 填空题\n%% subject: 数学\n%% chapter: 数列\n%% difficulty: 45\n%% score: 5\n%% status: published\n%% answer: 10\n%% points: [等差数列]`,
    `等差数列 $\\{a_n\\}$ 中 $a_1=1$，公差 $d=3$，则 $a_4=$\\fillin*[10]。`,
  ),
  q(
    `%% id: demo-math-005\n%% type: 解答题\n%% subject: 数学\n%% chapter: 导数\n%% difficulty: 78\n%% score: 12\n%% status: draft\n%% year: 2022\n%% points: [导数, 单调性]\n%% tags: [压轴]\n%% source: 2022 高考`,
    `求函数 $f(x)=x^3-3x$ 的单调区间。`,
    `\\begin{solution}\n$f'(x)=3x^2-3$，令 $f'(x)>0$ 得 $x<-1$ 或 $x>1$，故增区间为 $(-\\infty,-1)$、$(1,+\\infty)$，减区间为 $(-1,1)$。\n\\end{solution}\n`,
  ),
  q(
    `%% id: demo-math-006\n%% type: 判断题\n%% subject: 数学\n%% chapter: 几何\n%% difficulty: 15\n%% score: 2\n%% status: published\n%% answer: 对\n%% tags: [基础]`,
    `三角形的内角和等于 $180^\\circ$。\\paren[\\true]`,
  ),
  q(
    `%% id: demo-phy-001\n%% type: 单选题\n%% subject: 物理\n%% chapter: 力学\n%% difficulty: 40\n%% score: 4\n%% status: published\n%% answer: [A]\n%% points: [牛顿第二定律]\n%% source: 课本习题`,
    `质量为 $2\\,\\mathrm{kg}$ 的物体受 $6\\,\\mathrm{N}$ 的合力，加速度为\\paren\n\\begin{choices}\n\\item* $3\\,\\mathrm{m/s^2}$\n\\item $12\\,\\mathrm{m/s^2}$\n\\item $4\\,\\mathrm{m/s^2}$\n\\item $8\\,\\mathrm{m/s^2}$\n\\end{choices}`,
  ),
  q(
    `%% id: demo-phy-002\n%% type: 填空题\n%% subject: 物理\n%% chapter: 电学\n%% difficulty: 50\n%% score: 4\n%% status: published\n%% answer: 2\n%% year: 2023\n%% tags: [欧姆定律]`,
    `电阻 $R=5\\,\\Omega$ 两端电压为 $10\\,\\mathrm{V}$，电流为\\fillin*[2] A。`,
  ),
  q(
    `%% id: demo-chem-001\n%% type: 单选题\n%% subject: 化学\n%% chapter: 物质结构\n%% difficulty: 30\n%% score: 3\n%% status: published\n%% answer: [D]\n%% points: [原子结构]`,
    `下列微粒中质子数为 11 的是\\paren\n\\begin{choices}\n\\item $\\mathrm{O}$\n\\item $\\mathrm{Mg}$\n\\item $\\mathrm{Cl}$\n\\item* $\\mathrm{Na}$\n\\end{choices}`,
  ),
  q(
    `%% id: demo-chem-002\n%% type: 填空题\n%% subject: 化学\n%% chapter: 化学反应\n%% difficulty: 55\n%% score: 4\n%% status: draft\n%% answer: 2\n%% tags: [配平]`,
    `配平：$\\mathrm{2H_2 + O_2 \\to \\square\\,H_2O}$，方框中应填\\fillin*[2]。`,
  ),
  q(
    `%% id: demo-chn-001\n%% type: 单选题\n%% subject: 语文\n%% chapter: 字词\n%% difficulty: 25\n%% score: 3\n%% status: published\n%% answer: [B]\n%% source: 期中考试`,
    `下列词语中没有错别字的一项是\\paren\n\\begin{choices}\n\\item 迫不急待\n\\item* 再接再厉\n\\item 一愁莫展\n\\item 谈笑风声\n\\end{choices}`,
  ),
  q(
    `%% id: demo-chn-002\n%% type: 材料题\n%% subject: 语文\n%% chapter: 阅读\n%% difficulty: 65\n%% score: 10\n%% status: published\n%% points: [现代文阅读]\n%% tags: [阅读理解]`,
    `阅读下面的文字，完成后面的题目。\n\n春天来了，柳树抽出了新芽。\n\\begin{problem}\n文中描写的季节是\\fillin*[春天]。\n\\end{problem}\n\\begin{problem}\n本文描写了哪种植物？\n\\begin{solution}\n柳树。\n\\end{solution}\n\\end{problem}`,
  ),
  q(
    `%% id: demo-eng-001\n%% type: 单选题\n%% subject: 英语\n%% chapter: 语法/时态\n%% difficulty: 35\n%% score: 2\n%% status: published\n%% answer: [C]\n%% year: 2024`,
    `She \\underline{\\quad} to school every day.\\paren\n\\begin{choices}\n\\item go\n\\item going\n\\item* goes\n\\item gone\n\\end{choices}`,
  ),
  q(
    `%% id: demo-eng-002\n%% type: 填空题\n%% subject: 英语\n%% chapter: 词汇\n%% difficulty: 30\n%% score: 2\n%% status: published\n%% answer: apple\n%% tags: [词汇]`,
    `An \\fillin*[apple] a day keeps the doctor away.`,
  ),
  q(
    `%% id: demo-bio-001\n%% type: 单选题\n%% subject: 生物\n%% chapter: 细胞\n%% difficulty: 20\n%% score: 2\n%% status: published\n%% answer: [A]\n%% points: [细胞结构]\n%% source: 课本习题`,
    `植物细胞特有的结构是\\paren\n\\begin{choices}\n\\item* 细胞壁\n\\item 细胞膜\n\\item 细胞核\n\\item 线粒体\n\\end{choices}`,
  ),
  q(
    `%% id: demo-bio-002\n%% type: 判断题\n%% subject: 生物\n%% chapter: 遗传\n%% difficulty: 45\n%% score: 2\n%% status: draft\n%% answer: 错`,
    `基因全部位于细胞核中。\\paren[\\false]`,
  ),
];
